#include "Wardlever.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CLIConstants.h"
#include "DWProcess.h"
#include "DWSpawn.h"

namespace {

// Reads of at most this many bytes, each printed as text: a zero byte ends what is shown of it.
constexpr size_t S_CHUNK = 255;

[[noreturn]] void reportApiFailure(const char* apiName) {
    const int code = errno;
    std::printf("ERROR: API    = %s.\n   error code = %d.\n   message    = %s.\n", apiName, code,
                std::strerror(code));
    std::fflush(stdout);
    std::exit(255);
}

void closeOrReport(int fd) {
    if (::close(fd) != 0) reportApiFailure("CloseHandle");
}

}  // namespace

std::vector<std::string> wardleverCommand(const std::string& folder,
                                          const std::vector<std::string>& words) {
    // Without a folder the bare name, which the start refuses: no program is looked for
    // anywhere else.
    const std::string prefix = folder.empty() ? "" : folder + "/";
    if (words.size() == 2 && words[0] == "uninstall" && words[1] == "-force")
        return {prefix + CLIConstants::S_UNINSTALL_PROGRAM, "silentRun"};
    std::vector<std::string> command = {prefix + CLIConstants::S_CLIENT_EXECUTABLE_FILE, "--admin"};
    for (const std::string& word : words) {
        size_t at = 0;
        while (at < word.size()) {
            const size_t start = word.find_first_not_of(" \t", at);
            if (start == std::string::npos) break;
            const size_t end = word.find_first_of(" \t", start);
            command.push_back(word.substr(start, end - start));
            at = end == std::string::npos ? word.size() : end;
        }
    }
    return command;
}

int wardleverMain(int argc, char** argv) {
    const std::string folder = DWGetProgramFolder();
    const std::vector<std::string> command =
        wardleverCommand(folder, std::vector<std::string>(argv + 1, argv + argc));

    // The child's two output streams share one pipe; only its write end goes to the child.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) reportApiFailure("CreatePipe");
    const int errorEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 0);
    if (errorEnd < 0) reportApiFailure("DuplicateHandle");
    const int readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 0);
    if (readEnd < 0) reportApiFailure("DuplicateHandle");
    closeOrReport(ends[0]);

    pid_t child = -1;
    const int started = DWSpawnWithOutput(command, folder, ends[1], errorEnd, child);
    if (started != 0) {
        errno = started;
        reportApiFailure("CreateProcess");
    }
    // Our copies of the write end go, so the pipe breaks when the child's last one does.
    closeOrReport(ends[1]);
    closeOrReport(errorEnd);

    char chunk[S_CHUNK + 1];
    for (;;) {
        const ssize_t got = ::read(readEnd, chunk, S_CHUNK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) reportApiFailure("ReadFile");
        if (got == 0) break;
        chunk[got] = '\0';
        std::printf("%s", chunk);
        std::fflush(stdout);
    }
    ::close(readEnd);
    // The command's own result: a failed one must not look like success to a script.
    int exitCode = 0;
    const int waited = DWWaitForChildExit(child, exitCode);
    if (waited != 0) {
        errno = waited;
        reportApiFailure("WaitForSingleObject");
    }
    return exitCode;
}
