// The bridge to the prompt program: one question, one program run, one answer.
//
// The prompt program's side, which it must follow:
//
//   argv      <installPath>/parlora <letter> <parameter>
//             Three arguments, no shell: the parameter is one argument, blanks and quotes in it
//             included.
//   ZORVAN_UI_SOCKET=@<name>
//             An AF_UNIX SOCK_SEQPACKET socket in the abstract namespace; the "@" stands for the
//             address's leading NUL byte. Only processes of the agent's user are accepted.
//
//   1. For the letters c, d, e, k, l, o, p, s, u and x connect once, without retrying; when
//      that fails run the prompt anyway and answer nobody.
//   2. For c, d and s read the request, a serialized DWData message, as one message read whole:
//      SOCK_SEQPACKET drops what a short read leaves of a message, so take its length first
//      with recv(MSG_PEEK | MSG_TRUNC), then read that many bytes. The other letters read
//      nothing (their request is one zero-length message, which reads like the end).
//   3. Run the prompt, then send the answer as one message, also when it is empty; the agent
//      reads at most 4096 bytes of it. x sends nothing: it connects and ends.
//   4. Exit with code 0. After the answer the agent waits 10 s for the exit, then kills the
//      program. SIGTERM comes when the agent is asked to stop during the prompt, or when no
//      connection came within 120 s.
//
//   letter  parameter              request             answer
//   p       proxy URL              empty               {"StatusCode":"Ok"|"Error"|"Canceled",
//                                                       "Username":..., "Password":...}
//   o       local file path        empty               "OK" to open, "FAILED" otherwise
//   l       file path or URL       empty               "OK" when opened, empty when not
//   k       local file path        empty               "OK", "Cancel" or "hr = 0x..." error
//   s       suggested file name    the SAVEAS message  the chosen path, empty when cancelled
//   e       promptEULA             empty               {"success":b,"accepted":b,"message":s}
//   u       promptEnableUploads    empty               as e
//   c       createResumeLink       the message         not read
//   d       deleteResumeLink       the message         not read
#include <memory>
#include <vector>

#include "CLIConstants.h"
#include "CLIGUIManager.h"
#include "CLIGlobalData.h"
#include "DWProcess.h"

const char* const CLIGUIManager::S_SOCKET_VARIABLE = "ZORVAN_UI_SOCKET";

// Each wait ends on the program's end, so a program that dies early never holds the main
// thread; a shutdown request ends the prompt and is left for the loop to act on.
std::string CLIGUIManager::_getUIResponse(const std::string& letter, const std::string& parameter,
                                          const std::string& request) {
    DW_LOG_INFO(DWLogCh::CLI_GUI_MANAGER, "Waiting for response...");
    DWChildChannel channel;
    if (!channel.listen()) {
        DW_LOG_WARN(DWLogCh::CLI_GUI_MANAGER, "Error creating pipe.");
        return std::string();
    }
    const std::string installPath = _globalData->getString(CLIGlobalData::installPath);
    DW_ASSERT(DWLogCh::CLI_GUI_MANAGER, !installPath.empty());
    const std::string program = installPath + "/" + CLIConstants::S_PROMPT_PROGRAM;
    const std::string command = "\"" + program + "\" " + letter + " " + parameter;
    DWProcessInfo* started = nullptr;
    if (!DWCreateProcess({program, letter, parameter}, false, false, "", &started,
                         std::string(S_SOCKET_VARIABLE) + "=" + channel.address()) ||
        !started) {
        DW_LOG_WARN(DWLogCh::CLI_GUI_MANAGER, "Couldn't launch UI Tool as: '" + command + "'");
        delete started;
        return std::string();
    }
    std::unique_ptr<DWProcessInfo> child(started);

    std::string answer;
    DWChildChannel::WaitResult result = channel.accept(*child, _connectTimeoutMs);
    if (result == DWChildChannel::READY) {
        channel.send(request);
        result = channel.receive(*child, S_MAX_ANSWER_BYTES, answer);
        const size_t end = answer.find('\0');
        if (end != std::string::npos) answer.resize(end);
    } else if (result == DWChildChannel::TIMED_OUT) {
        DW_LOG_WARN(DWLogCh::CLI_GUI_MANAGER,
                    "UI Tool did not connect within " + std::to_string(_connectTimeoutMs) + " ms.");
    }
    channel.close();
    // The answer to "p" holds the password.
    if (letter != "p")
        DW_LOG_INFO(DWLogCh::CLI_GUI_MANAGER,
                    "Received '" + answer + "' from UI. Waiting for UI Tool to exit.");
    // Nobody will read what it does now: ask it to end.
    if (result == DWChildChannel::SHUTDOWN || result == DWChildChannel::TIMED_OUT)
        child->requestStop();
    if (!child->waitForExit(_exitTimeoutMs, true)) {
        child->forceStop();
        child->waitForExit(-1);
        DW_LOG_WARN(DWLogCh::CLI_GUI_MANAGER, "Error in waiting for UI Tool to exit.");
    }
    return answer;
}
