/*
 * Maps a letter of the command line to a prompt and runs it once. S_LETTERS is the single source
 * for what a letter does: run and the query functions read the same rows, so they cannot disagree.
 * A run starts the library, connects to the agent if the letter wants it, reads the request, calls
 * the prompt and sends its answer. For "s" the downloads are submitted after the answer, while the
 * library handle is still open.
 */
#include "UIPromptProgram.h"

#include <cstdlib>
#include <cstring>

#include "DW.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"
#include "UIDesktop.h"
#include "UIPromptChannel.h"
#include "UIPromptConfirm.h"
#include "UIPromptEula.h"
#include "UIPromptRun.h"
#include "UIProxyCredentials.h"
#include "UIResumeLinks.h"
#include "UISaveAs.h"
#include "zv.h"
#include "zv_internal.h"

const char* const UIPrompt::S_SOCKET_VARIABLE = "ZORVAN_UI_SOCKET";

namespace {

using Prompt = std::string (*)(UIPromptRun& run);

// What a letter's run does: connects to the agent's prompt channel, reads the request the agent
// sent there, answers on it, shows windows.
struct Letter {
    const char* letter;
    bool connects = false;
    bool readsRequest = false;
    bool answers = false;
    bool shows = false;
    // run calls this without a null check, so each row must set it; a letter with nothing to do
    // uses promptNothing.
    Prompt prompt = nullptr;
};

// For "x", which connects and closes again without sending an answer.
std::string promptNothing(UIPromptRun&) {
    return std::string();
}

std::string promptResumeDownload(UIPromptRun& run) {
    if (!resumeDownload(run.parameter)) DW_LOG_WARN(DWLogCh::DW, "resumeDownload failed.");
    return std::string();
}

// A field left out is false.
// clang-format off
const Letter S_LETTERS[] = {
    {.letter = "o", .connects = true, .answers = true, .shows = true, .prompt = &promptOpenFile},
    {.letter = "l", .connects = true, .answers = true, .shows = true, .prompt = &promptShellOpen},
    {.letter = "k", .connects = true, .answers = true, .shows = true, .prompt = &promptDeleteFile},
    {.letter = "s", .connects = true, .readsRequest = true, .answers = true, .shows = true, .prompt = &promptSaveAs},
    {.letter = "e", .connects = true, .answers = true, .shows = true, .prompt = &promptEULA},
    {.letter = "u", .connects = true, .answers = true, .shows = true, .prompt = &promptEnableUploads},
    {.letter = "p", .connects = true, .answers = true, .shows = true, .prompt = &promptProxyCredentials},
    {.letter = "c", .connects = true, .readsRequest = true, .answers = true, .prompt = &promptCreateResumeLink},
    {.letter = "d", .connects = true, .readsRequest = true, .answers = true, .prompt = &promptDeleteResumeLinks},
    {.letter = "r", .prompt = &promptResumeDownload},
    {.letter = "x", .connects = true, .prompt = &promptNothing},
};
// clang-format on

const Letter* findLetter(const std::string& letter) {
    for (const Letter& entry : S_LETTERS)
        if (letter == entry.letter) return &entry;
    // Null for a letter without a row; the queries below turn that into false, and run ends before
    // it starts the library.
    return nullptr;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// An escape decoding to 0x80 or above would make a byte of a different character set on the
// other side; such a text is shown as it came.
bool hasHighEscape(const std::string& text) {
    // The bound i + 2 leaves room for both digits, so a "%" at the very end is no escape.
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%' || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            continue;
        // "%C3" decodes to 0xC3 and makes the whole text count as high; "%20" is 0x20 and lets the
        // search go on.
        if (std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16) >= 0x80) return true;
    }
    return false;
}

}  // namespace

// On false, out is left as it was.
bool UIPrompt::parseCommandLine(int argc, const char* const* argv, CommandLine& out) {
    if (argc < 3 || !argv[1] || !argv[2] || !argv[1][0]) return false;
    const std::string parameter = argv[2];
    // Stays true for an empty parameter as well, since the loop then has nothing to look at.
    bool blank = true;
    for (char c : parameter) blank = blank && isBlank(c);
    if (blank) return false;
    out.letter = argv[1];
    out.parameter = parameter;
    return true;
}

bool UIPrompt::connects(const std::string& letter) {
    const Letter* entry = findLetter(letter);
    return entry && entry->connects;
}

bool UIPrompt::readsRequest(const std::string& letter) {
    const Letter* entry = findLetter(letter);
    return entry && entry->readsRequest;
}

bool UIPrompt::showsWindows(const std::string& letter) {
    const Letter* entry = findLetter(letter);
    return entry && entry->shows;
}

bool UIPrompt::answers(const std::string& letter) {
    const Letter* entry = findLetter(letter);
    return entry && entry->answers;
}

std::string fileNameFromPath(const std::string& path) {
    if (path.size() >= 1040) return std::string();
    // Decoding comes before the cut, so an escaped slash separates too: "dir/a%2Fb.zip" gives
    // "b.zip". "dir/%C3%A9.txt" is kept undecoded and gives "%C3%A9.txt". A text ending in "/"
    // gives an empty name.
    const std::string decoded = hasHighEscape(path) ? path : DWUrlDecode(path);
    const size_t slash = decoded.rfind('/');
    return slash == std::string::npos ? decoded : decoded.substr(slash + 1);
}

int UIPrompt::run(int argc, const char* const* argv, UIDesktop& desktop) {
    CommandLine line;
    if (!parseCommandLine(argc, argv, line)) return 0;
    const Letter* letter = findLetter(line.letter);
    if (!letter) return 0;
    DWInit("parlora");
    UIPromptRun run(desktop, line.parameter);
    const int32_t started = _zv_initializeWithoutPing("Zorvan", &run.handle);
    // Without the library there is no handle for the prompts, so the run ends before it connects,
    // and no answer is sent.
    if (started != 0) {
        DW_LOG_WARN(DWLogCh::DW, std::string("zv_initialize returned '") +
                                     zv_errorToString(zv_getLastError()) + "'");
        DWShutdown();
        return 0;
    }
    desktop.chooseParent();
    UIPromptChannel channel;
    if (letter->connects) {
        // getenv gives null for a variable that is not set, which a string cannot be built from.
        const char* address = std::getenv(S_SOCKET_VARIABLE);
        channel.connect(address ? address : "");
    }
    // A request that cannot be read or parsed does not stop the run: the prompt still gets called,
    // with run.request empty.
    if (letter->readsRequest && channel.isOpen()) {
        std::string text;
        if (channel.readRequest(text) && !run.request.parse(text))
            DW_LOG_WARN(DWLogCh::DW,
                        "Unable to deserialize command from the client, read: " + text);
    }
    // Called whether or not the channel is open, so a run started from a desktop link still acts.
    const std::string answer = letter->prompt(run);
    if (letter->answers && channel.isOpen()) channel.sendAnswer(answer);
    channel.close();
    // The agent waits for the answer, so it is sent and the channel closed before downloads are
    // submitted to it. An empty answer means no place was chosen, and nothing is submitted. This
    // must stay ahead of zv_uninitialize, as the submission uses run.handle.
    if (letter->letter == std::string("s") && !answer.empty()) submitDownloads(run, answer);
    zv_uninitialize(run.handle, 0);
    run.handle = nullptr;
    DWShutdown();
    return 0;
}
