/*
 * Turns the words of one console command into a request, carries it out and prints the outcome.
 * runAdminCommand does this between DWInit and DWShutdown: parseAdminWords fills an AdminRequest
 * from the words alone, then command passes it to a handler. Handlers that work on a file ask
 * hasUrl first, and those that need a running client ask announceAndCheck before they open a
 * handle or the cache. No handle outlives its command, so handlers share no state. errorExit
 * prints the C interface's last error and yields the -1 that travels back as the exit code.
 */
#include "AdminCommand.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLIConstants.h"
#include "DW.h"
#include "DWCache.h"
#include "DWInstallHelper.h"
#include "DWStrUtils.h"
#include "zv.h"
#include "zv_common.h"
#include "zv_internal.h"

namespace Cli {

namespace {

const char* const S_HANDLE_NAME = "Zorvan";
const char* const S_HELP =
    "Wardlever                                 Returns the status of the Zorvan client on this "
    "system\n"
    "Wardlever help                            This help message\n"
    "Wardlever info [<cid>] <url>              Returns detailed information of a given URL\n"
    "Wardlever download [<cid>] <url> [<path>] Begins or resumes downloading a given URL to a "
    "given path\n"
    "Wardlever pause [<cid>] <url>             Pauses the download of a given URL\n"
    "Wardlever delete [<cid>] <url>            Deletes the downloaded copy of a given URL\n"
    "Wardlever install                         Installs the Zorvan client\n"
    "Wardlever uninstall                       Uninstalls the Zorvan client\n"
    "Wardlever start                           Starts the Zorvan client\n"
    "Wardlever stop                            Stops the Zorvan client\n"
    "Wardlever clearcache                      Clears the cache\n"
    "\n"
    "Arguments in brackets [] are optional.\n";

// The command's words: word(1) is the command.
class Words {
public:
    // Keeps the caller's array without copying it, so the array must outlive this object.
    Words(int count, char** arguments) : m_count(count), m_arguments(arguments) {}
    int count() const { return m_count; }
    // The bound is tested before the element is read: with a count of 3, has(3) is false and
    // arguments[3] is not touched. Indexes must not be negative.
    bool has(int index) const { return index < m_count && m_arguments[index]; }
    // A missing word reads as an empty string, so a caller for whom absent and empty mean the same
    // need not ask has() first.
    std::string operator()(int index) const { return has(index) ? m_arguments[index] : ""; }

private:
    int m_count;
    char** m_arguments;
};

// The 64-bit value is narrowed, so only numbers within the int32_t range come through unchanged.
int32_t leadingNumber(const std::string& text) {
    return static_cast<int32_t>(DWStringToInt64(text));
}

// Reads the interface's last error, so it has to run before any further call that could replace
// that error. This is why info and withHandle take its result first and close the handle
// afterwards.
int errorExit() {
    std::printf("error (%s), aborting.\n", zv_errorToString(zv_getLastError()));
    return -1;
}

// Prints the message and checks that the client runs; the explanation when it does not.
bool announceAndCheck(const std::string& message) {
    std::printf("%s", message.c_str());
    // The message usually has no line end, so a line-buffered terminal would hold it back until
    // the check below was over.
    std::fflush(stdout);
    std::string explanation;
    if (DWCheckClientRunning(explanation, true)) return true;
    std::printf(
        "%s\n\nRun 'Wardlever start' to start the client.\nRun 'Wardlever help' for more "
        "options.\n",
        explanation.c_str());
    return false;
}

// False after the hint when the command names no URL.
bool hasUrl(const AdminRequest& request) {
    // Goes by the flag that the parser sets from the word count, not by the text of the URL.
    if (!request.missingUrl) return true;
    std::printf("Missing URL.  Run 'Wardlever help' for help.\n");
    return false;
}

// Passing a null pointer to printf's %s is undefined, so strings from the C interface that may be
// null go through here and print as nothing.
const char* text(const char* value) {
    return value ? value : "";
}

// Works in two passes: the first looks up the attributes of each file key, the second prints and
// releases the records. "No files found." can therefore be decided before the first entry is
// printed.
void listFiles() {
    // Declared before the cache, which takes its address: locals are destroyed in reverse order,
    // so the logger is still there while the cache closes.
    ZVLogger logger;
    DWCache cache(&logger);
    if (!cache.handle()) {
        std::printf("Error while acquiring file list!\n");
        return;
    }
    std::vector<std::string> keys;
    cache.getFileKeys(keys);
    std::vector<zv_fileAttributes> records;
    for (const std::string& key : keys) {
        const size_t colon = key.find(':');
        if (colon == std::string::npos) {
            logger.info("Couldn't find ':' seperator in fileKey " + key);
            std::printf("Error while acquiring file list!\n");
            // Leaves the loop but not the function: records gathered so far must still be printed
            // and released below.
            break;
        }
        const int32_t cid = leadingNumber(key.substr(0, colon));
        const std::string url = key.substr(colon + 1);
        zv_fileAttributes record{};
        if (zv_getFileAttributes(cache.handle(), cid, url.c_str(), &record, nullptr) != 0) {
            logger.info(std::string("Couldn't look up file, got error: ") +
                        zv_errorToString(zv_getLastError()) + ", url was: " + url);
            // A file that can't be looked up is logged and left out, and the rest of the list
            // still appears.
            continue;
        }
        // The vector's copy is the one the second pass releases. The local record must not be
        // cleaned here as well, or the strings the copy points to would be gone before they are
        // printed.
        records.push_back(record);
    }
    if (records.empty()) std::printf("No files found.\n");
    for (zv_fileAttributes& record : records) {
        // Records with a negative cid or without a URL are not printed.
        if (record.cid >= 0 && record.url && *record.url)
            std::printf("%s [%s]\nCID#%d  %s\n\n", record.url, zv_fileStatusToString(record.status),
                        record.cid, text(record.path));
        // Stands outside the condition, because a record that was not printed needs releasing too.
        // It also has to happen before the function ends, as the cache and its handle go then.
        zv_cleanFileAttributes(cache.handle(), &record, 0);
    }
}

int status() {
    // A client that isn't running is a valid answer to a status query, so the exit code is 0 here,
    // while info, download, pause, delete and clearcache return -1 in the same case.
    if (!announceAndCheck("Checking for Zorvan client... ")) return 0;
    zv_handle* handle = nullptr;
    zv_initialize(S_HANDLE_NAME, &handle);
    zv_clientAttributes client{};
    if (zv_getAttributes(handle, 0, &client, 0) != 0) {
        std::printf("not installed or not running.\n");
        std::printf("Run 'Wardlever start' to start the client.\n");
        std::printf("Run 'Wardlever install' to install and start the client.\n");
    } else {
        std::printf("installed.\n");
        std::printf("   Client executable version: %s\n", text(client.executableVersion));
        std::printf("   Running client executable: %s\n", text(client.runningExecutable));
        std::printf("Client configuration version: %s\n", text(client.configurationVersion));
        std::printf("            Is client online: %s\n", client.isOnline ? "yes" : "no");
        std::printf("               My version/ID: %s/%s\n",
                    CLIConstants::S_COMPONENT_VERSION.c_str(), CLIConstants::S_BIN_ID.c_str());
        // The two upload lines appear only once the EULA is accepted; the download speed is shown
        // either way.
        if (client.acceptedEula) {
            std::printf("                Upload speed: %lldBps\n",
                        static_cast<long long>(client.shareRate));
            std::printf("        Uploads Paused Until: %lld\n",
                        static_cast<long long>(client.uploadsPausedUntil));
        }
        std::printf("              Download speed: %lldBps\n",
                    static_cast<long long>(client.downloadRate));
        std::printf("                        GUID: %s\n", client.guid ? client.guid : "Unknown");
        std::printf(
            "\nThe list of files is at most 10 seconds old. Please run again to get updated "
            "information.\n\n");
        listFiles();
        // The strings printed above belong to the attributes, so they are released only after
        // their last use and while the handle is still open.
        if (zv_cleanAttributes(handle, &client, 0) != 0) return errorExit();
    }
    std::printf("\nRun 'Wardlever help' for more options.\n");
    if (zv_uninitialize(handle, 0) != 0) return errorExit();
    return 0;
}

int info(const AdminRequest& request) {
    if (!hasUrl(request)) return -1;
    if (!announceAndCheck("Querying '" + request.url + "'... ")) return -1;
    zv_handle* handle = nullptr;
    if (zv_initialize(S_HANDLE_NAME, &handle) != 0) return errorExit();
    zv_fileAttributes record{};
    if (zv_getFileAttributes(handle, request.cid, request.url.c_str(), &record, nullptr) != 0) {
        // The error is printed before the handle is closed, so that closing can't replace it.
        const int result = errorExit();
        zv_uninitialize(handle, 0);
        return result;
    }
    std::printf("ok.\n");
    std::printf("            URL: %s\n", text(record.url));
    std::printf("         Status: %s\n", zv_fileStatusToString(record.status));
    // While a file is searching, waiting, downloading or moving, its error fields are held back.
    // In the other states they are shown if there is an error string.
    const bool busy = record.status == ZV_STATUS_SEARCHING || record.status == ZV_STATUS_WAITING ||
                      record.status == ZV_STATUS_DOWNLOADING || record.status == ZV_STATUS_MOVING;
    if (!busy && record.errorString && *record.errorString) {
        std::printf("   Error String: %s\n", record.errorString);
        std::printf("     Error Code: %lld\n", static_cast<long long>(record.error));
        std::printf(" Sub-error Code: %lld\n", static_cast<long long>(record.subError));
    }
    std::printf("           Path: %s\n", text(record.path));
    std::printf("           Size: %lld\n", static_cast<long long>(record.size));
    std::printf("    Unique Recv: %lld\n", static_cast<long long>(record.uniqueRecv));
    std::printf("       Progress: %lld\n", static_cast<long long>(record.progress));
    // Comes after the last line that prints from the record, and before the handle it was obtained
    // through is closed.
    if (zv_cleanFileAttributes(handle, &record, 0) != 0) return errorExit();
    if (zv_uninitialize(handle, 0) != 0) return errorExit();
    return 0;
}

// One call on a fresh handle; "ok." when it and the closing succeed.
template <typename Call>
int withHandle(Call call) {
    zv_handle* handle = nullptr;
    if (zv_initialize(S_HANDLE_NAME, &handle) != 0) return errorExit();
    // The call returns 0 for success. Another value only marks failure: the text shown comes from
    // the last error, not from the value.
    if (call(handle) != 0) {
        const int result = errorExit();
        zv_uninitialize(handle, 0);
        return result;
    }
    if (zv_uninitialize(handle, 0) != 0) return errorExit();
    // Printed last, so "ok." also vouches for the closing of the handle.
    std::printf("ok.\n");
    return 0;
}

int download(const AdminRequest& request) {
    if (!hasUrl(request)) return -1;
    if (!announceAndCheck("Downloading '" + request.subject + "'... ")) return -1;
    // Zeroed, so the path stays null unless the command names one.
    zv_fileOptions options{};
    if (!request.path.empty()) {
        std::printf("\nUsing target path '%s'\n", request.path.c_str());
        // Borrows the request's buffer. That holds because the request outlives withHandle, which
        // runs the call before it returns.
        options.path = request.path.c_str();
    }
    return withHandle([&](zv_handle* handle) {
        return zv_downloadFile(handle, request.cid, request.url.c_str(), &options);
    });
}

int pauseOrDelete(const AdminRequest& request, bool pause) {
    if (!hasUrl(request)) return -1;
    // The inner parentheses are needed: + binds tighter than ?:, and without them the URL would be
    // joined to the second text only.
    if (!announceAndCheck((pause ? "Pausing '" : "Deleting '") + request.url + "'... ")) return -1;
    return withHandle([&](zv_handle* handle) {
        return pause ? zv_pauseFile(handle, request.cid, request.url.c_str(), nullptr)
                     : zv_deleteFile(handle, request.cid, request.url.c_str(), nullptr);
    });
}

// Doesn't ask for a running client, since there may be none before the installation.
int install() {
    std::printf("Installing Zorvan Skyloom Interface...");
    if (zv_install("Wardlever", 0, nullptr, nullptr) != 0) return errorExit();
    std::printf("installed.\n");
    return 0;
}

int uninstall(const AdminRequest& request) {
    // Three outcomes: no option prints the warning, an option other than "-force" is named and
    // refused, and exactly "-force" uninstalls. The first two count as usage answers and return 0.
    if (!request.hasOption) {
        std::printf(
            "Executing the uninstall command with Wardlever could cause applications using\n"
            "Zorvan Skyloom Interface to stop functioning properly. If you are sure you want "
            "to\ndo this, rerun the command with -force at the end.\n");
        return 0;
    }
    // The comparison is exact, so "--force" and "-Force" are refused as well.
    if (request.option != "-force") {
        // Silence here read as a finished uninstall.
        std::printf(
            "Unrecognized option '%s', aborting; nothing was removed.  Rerun the command "
            "with -force at the end.\n",
            request.option.c_str());
        return 0;
    }
    if (!DWInstallHelper::uninstall()) return errorExit();
    std::printf("Uninstallation complete.\n");
    return 0;
}

int start() {
    std::string message;
    // Looks for the process, and finding it counts as success: asking twice to start is harmless
    // to a calling script.
    if (DWIsClientProcessRunning(message)) {
        std::printf("Zorvan Skyloom Interface is already running\n");
        return 0;
    }
    std::printf("Starting Zorvan Skyloom Interface... ");
    if (!_zv_startClient(nullptr, false)) return errorExit();
    std::printf("ok.\n");
    return 0;
}

int stop() {
    std::printf("Stopping Zorvan Skyloom Interface... ");
    std::fflush(stdout);
    _zv_startClient("--stop", true);
    std::printf("ok.\n");
    return 0;
}

int clearCache() {
    if (!announceAndCheck("Clearing Cache... ")) return -1;
    // Ends the line that the announcement left open.
    std::printf("\n");
    ZVLogger logger;
    DWCache cache(&logger);
    int numFiles = 0;
    if (cache.clearCache(&numFiles))
        std::printf("Done. (Note that we might have missed some recently downloaded files.)\n");
    return 0;
}

int command(const AdminRequest& request) {
    using Action = AdminRequest::Action;
    // Each action has its own case and there is no default, so a compiler that checks enum
    // switches can point out an action added without a handler. Unknown breaks out to the message
    // below, which returns 0.
    switch (request.action) {
        case Action::Status:
            return status();
        case Action::Help:
            std::printf("%s", S_HELP);
            return 0;
        case Action::Info:
            return info(request);
        case Action::Download:
            return download(request);
        case Action::Pause:
            return pauseOrDelete(request, true);
        case Action::Delete:
            return pauseOrDelete(request, false);
        case Action::Install:
            return install();
        case Action::Uninstall:
            return uninstall(request);
        case Action::Start:
            return start();
        case Action::Stop:
            return stop();
        case Action::ClearCache:
            return clearCache();
        case Action::Unknown:
            break;
    }
    std::printf("Unrecognized command '%s', aborting.  Run 'Wardlever help' for help.\n",
                request.name.c_str());
    return 0;
}

}  // namespace

// Finds the action in a table, then reads its operands by position. Too few words are recorded in
// missingUrl instead of being printed, which keeps all output in the handlers.
AdminRequest parseAdminWords(int argumentCount, char** arguments) {
    using Action = AdminRequest::Action;
    // Matching is exact and case-sensitive. Status is absent since no word asks for it: it is what
    // a request holds when there is no command at all.
    static const struct {
        const char* name;
        Action action;
    } S_COMMANDS[] = {
        {"help", Action::Help},           {"info", Action::Info},
        {"download", Action::Download},   {"pause", Action::Pause},
        {"delete", Action::Delete},       {"install", Action::Install},
        {"uninstall", Action::Uninstall}, {"start", Action::Start},
        {"stop", Action::Stop},           {"clearcache", Action::ClearCache},
    };
    const Words words(argumentCount, arguments);
    AdminRequest request;
    if (!words.has(1)) return request;
    request.name = words(1);
    // Set before the search, so a word that matches no entry ends as Unknown and not as the
    // default Status.
    request.action = Action::Unknown;
    for (const auto& command : S_COMMANDS)
        if (request.name == command.name) request.action = command.action;
    switch (request.action) {
        case Action::Info:
        case Action::Pause:
        case Action::Delete:
            // "[cid] url"
            if (words.count() < 3) {
                request.missingUrl = true;
                break;
            }
            request.url = words(2);
            if (words.has(3)) {
                request.cid = leadingNumber(words(2));
                request.url = words(3);
            }
            break;
        case Action::Download: {
            // "[cid] url [path]": a cid is known by the URL after it.
            if (words.count() < 3) {
                request.missingUrl = true;
                break;
            }
            request.subject = words(2);
            request.url = words(2);
            if (!words.has(3)) break;
            const std::string third = words(3);
            if (third.size() > 3 && third.compare(0, 4, "http") == 0) {
                request.cid = leadingNumber(words(2));
                request.url = third;
                if (words.has(4)) request.path = words(4);
            } else {
                request.path = third;
            }
            break;
        }
        case Action::Uninstall:
            // Recorded separately from the text, so an option given as an empty word still counts
            // as given.
            request.hasOption = words.has(2);
            request.option = words(2);
            break;
        // The remaining commands take no operands; further words are ignored.
        default:
            break;
    }
    return request;
}

int runAdminCommand(int argumentCount, char** arguments) {
    DWInit(CLIConstants::S_MAKER_NAME_LOWER);
    // The result is held back so that the flush and DWShutdown follow every command, failed or
    // not.
    const int result = command(parseAdminWords(argumentCount, arguments));
    std::fflush(stdout);
    DWShutdown();
    return result;
}

}  // namespace Cli
