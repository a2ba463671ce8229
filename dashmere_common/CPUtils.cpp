/*
 * Asks the agent on this machine for its state and changes its upload setting, by process and port
 * checks, the zv C interface, the state file in the install folder and a local HTTP request.
 * Functions that need the C interface open a handle of their own and close it on return, so they
 * share no open connection. Questions answered from the state file first ask for a fresh save,
 * then load one section of the file. Two functions write sections of a diagnostic report. The
 * agent object at the end passes its virtual calls on to these functions, so code written against
 * CPAgent can be given another one.
 */
#include "CPUtils.h"

#include "CLIGlobalData.h"
#include "CPAgent.h"
#include "CPDiagnosticReport.h"
#include "DWFile.h"
#include "DWFileAttributes.h"
#include "DWLog.h"
#include "DWPersistentData.h"
#include "DWSupportResource.h"
#include "zv.h"
#include "zv_common.h"
#include "zv_internal.h"

// The file names are appended directly to the install folder, hence the leading slash.
const char* const CPUtils::S_STATE_FILE = "/tov_state.json";
const char* const CPUtils::S_USER_FILE = "/user.dat";
const char* const CPUtils::S_CLIENT_INI = "/client.ini";
const char* const CPUtils::S_CALLER_NAME = "Zorvan";
const char* const CPUtils::S_USER_AGENT = "SkyloomDashmere";
const char* const CPUtils::S_UPLOADS_PAUSED = "UploadsPausedUntil";

namespace {

// A loopback address: the request does not leave this machine.
const char* const S_UPDATE_SETTINGS_URL =
    "http://127.0.0.1:9421/api?function=updateUserSettings&apiverson=foo&cid=1";

// Reads the library's last error, so it is called directly after the failing call, before the
// destructors of Attributes and Handle make further zv calls.
std::string lastErrorText() {
    return zv_errorToString(zv_getLastError());
}

// One C interface handle, closed on every path.
class Handle {
public:
    Handle() {
        // A failed start leaves null, which callers test through get() and which makes the
        // destructor do nothing.
        if (zv_initialize(CPUtils::S_CALLER_NAME, &m_handle) != 0) m_handle = nullptr;
    }
    ~Handle() {
        if (m_handle) zv_uninitialize(m_handle, 0);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    zv_handle* get() const { return m_handle; }

private:
    zv_handle* m_handle = nullptr;
};

// A client attributes record whose texts are freed with it.
class Attributes {
public:
    // Keeps a borrowed handle that the destructor still needs. Declare it after its Handle, so
    // that it is destroyed first, while the handle is open.
    explicit Attributes(zv_handle* handle) : m_handle(handle) {}
    ~Attributes() {
        if (m_handle) zv_cleanAttributes(m_handle, &record, 0);
    }
    // A copy would hold the same text pointers, and both destructors would free them.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    bool fetch() { return zv_getAttributes(m_handle, 0, &record, 0) == 0; }

    // Starts zeroed, because the destructor hands the record to the library even when fetch failed
    // or was never called.
    zv_clientAttributes record{};

private:
    zv_handle* m_handle;
};

// Loads one section of the state file into target, after asking the agent for a fresh save.
void readState(const std::string& installFolder, const std::string& label, DWPersistable* target) {
    // A failed save is no error here: a report is often wanted just when the agent does not
    // respond, and the file of an earlier save can still answer.
    if (!CPUtils::dumpPersistentStateFileNow())
        DW_LOG_INFO(DWLogCh::CP_UTILS,
                    "Failed to dump persistent state immediately; instead reading whatever state "
                    "the client last persisted");
    DWPersistentData store({{label, target}}, installFolder + CPUtils::S_STATE_FILE);
    // No result is passed on, so callers can judge only by what the target holds afterwards, such
    // as an empty GUID.
    store.jsonImport();
}

}  // namespace

bool CPUtils::isClientRunning(std::string& message) {
    const bool running = DWIsClientProcessRunning(message);
    DW_LOG_TRACE(DWLogCh::CP_UTILS, "Retrieving Interface State: " +
                                        std::string(running ? "Running" : "Not Running:: ") +
                                        message);
    return running;
}

bool CPUtils::isClientListening(std::string& message) {
    const bool ok = DWCheckClientRunning(message, true);
    DW_LOG_TRACE(DWLogCh::CP_UTILS, "Retrieving Interface Port: " +
                                        std::string(ok ? "Accessible" : "Inaccessible:: ") +
                                        message);
    return ok;
}

bool CPUtils::isClientOnline() {
    bool online = false;
    const Handle handle;
    if (handle.get()) {
        Attributes attributes(handle.get());
        // isOnline is read only after a successful fetch. An agent that cannot be reached or asked
        // therefore counts as offline.
        online = attributes.fetch() && attributes.record.isOnline != 0;
    }
    DW_LOG_TRACE(DWLogCh::CP_UTILS, std::string("Retrieving Interface Connection: ") +
                                        (online ? "Online" : "Offline"));
    return online;
}

// The save is requested through zv_runPeriodicTasks, which is tried only on an agent that reports
// itself online. True means that this call succeeded; the state file itself is not looked at.
bool CPUtils::dumpPersistentStateFileNow() {
    const Handle handle;
    if (!handle.get()) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_initialize() failed: " + lastErrorText());
        return false;
    }
    Attributes attributes(handle.get());
    if (!attributes.fetch()) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_getAttributes() failed : " + lastErrorText());
        return false;
    }
    if (!attributes.record.isOnline) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "Can't call zv_runPeriodicTasks() (client not online)");
        return false;
    }
    if (zv_runPeriodicTasks(handle.get()) != 0) {
        DW_LOG_WARN(
            DWLogCh::CP_UTILS,
            "zv_runPeriodicTasks() failed (might just be an old client): " + lastErrorText());
        return false;
    }
    return true;
}

bool CPUtils::isEulaAccepted(const std::string& installFolder) {
    DWGlobalData global;
    readState(installFolder, "globalData", &global);
    // Read from the state file, so after a failed save the answer is as old as the file.
    const bool accepted = global.getData()->test(CLIGlobalData::eulaAccepted.getName());
    DW_LOG_INFO(DWLogCh::CP_UTILS,
                std::string("EULA ") + (accepted ? "Accepted." : "Not Accepted."));
    return accepted;
}

// Overwrites guid in any case; false means that the loaded state gave an empty one.
bool CPUtils::getGuid(const std::string& installFolder, std::string& guid) {
    DWGlobalData global;
    readState(installFolder, "globalData", &global);
    guid = global.getString(CLIGlobalData::guid);
    DW_LOG_INFO(DWLogCh::CP_UTILS, "User GUID: " + guid);
    return !guid.empty();
}

void CPUtils::getSupportResources(DWSupportResourceCollection* collection,
                                  const std::string& installFolder) {
    if (!collection) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "Can't load resources into a NULL collection");
        return;
    }
    readState(installFolder, "supportresources", collection);
}

void CPUtils::getFileCollection(DWFileCollection* collection, const std::string& installFolder) {
    // Checked before readState, so a null collection does not cause a state save either.
    if (!collection) return;
    readState(installFolder, "files", collection);
}

// Takes the first "key=" found anywhere in the text and reads up to the next CR LF. For key
// ClientBinId and the text "ClientBinId=ab12" with its line end, at is 0, start 12 and end 16,
// which gives "ab12". A last line without CR LF counts as not found, and value is then left
// untouched.
bool CPUtils::findIniValue(const std::string& text, const std::string& key, std::string& value) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return false;
    const size_t start = at + key.size() + 1;
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) return false;
    value = text.substr(start, end - start);
    return true;
}

bool CPUtils::getInterfaceVersion(const std::string& installFolder, std::string& version) {
    std::string text, display, configuredBinId;
    // Both keys must be present, but only the display version must have a value. An empty
    // ClientBinId just rules out the comparison further down.
    if (!DWFileLoad(text, installFolder + S_CLIENT_INI) ||
        !findIniValue(text, "VersionForUserDisplay", display) ||
        !findIniValue(text, "ClientBinId", configuredBinId) || display.empty()) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "getInterfaceVersion() failed to parse client.ini");
        return false;
    }
    // From here on the function succeeds. If the interface fails, runningBinId stays empty and the
    // version goes without its suffix.
    version = display;
    std::string runningBinId;
    const Handle handle;
    if (!handle.get()) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_initialize() failed: " + lastErrorText());
    } else {
        // The id is copied into a std::string within this block, because the record's texts are
        // freed when attributes goes out of scope. The pointer may be null and is tested before
        // the copy.
        Attributes attributes(handle.get());
        if (!attributes.fetch())
            DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_getAttributes() failed: " + lastErrorText());
        else if (attributes.record.runningClientBinId)
            runningBinId = attributes.record.runningClientBinId;
    }
    // The suffix shows that the running agent is not the one client.ini names: display version 3.1
    // with configured id a1 and running id b2 gives "3.1 [b2]". An id that is not known on either
    // side adds nothing.
    if (!runningBinId.empty() && !configuredBinId.empty() && runningBinId != configuredBinId)
        version += " [" + runningBinId + "]";
    DW_LOG_INFO(DWLogCh::CP_UTILS, "Skyloom Interface Version: " + version);
    return true;
}

uint64_t CPUtils::computeRecursiveFolderSize(const std::string& folder) {
    std::map<std::string, bool> entries;
    uint64_t total = 0;
    // The listed paths are relative to folder and are joined to it again for the size. A failed
    // listing gives 0, the same as an empty folder.
    if (DWDirListRecursive(folder, entries))
        for (const auto& [path, isFolder] : entries)
            if (!isFolder) total += DWFileSize(folder + "/" + path);
    DW_LOG_INFO(DWLogCh::CP_UTILS, "Cache size: " + std::to_string(total));
    return total;
}

// Rewrites the setting's line in place and keeps the other lines in their order. The lines A=1,
// UploadsPausedUntil=5 and B=2 with until = 9 come out as A=1, UploadsPausedUntil=9 and B=2.
// Without such a line the setting is added at the end, so an empty text becomes just that line.
std::string CPUtils::replaceUploadsLine(const std::string& text, int64_t until) {
    const std::string line = std::string(S_UPLOADS_PAUSED) + "=" + std::to_string(until) + "\n";
    std::string out;
    bool replaced = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Moves end past the line feed, so it always lies beyond start. The loop therefore
        // advances, and current is never empty when back() is called on it.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string current = text.substr(start, end - start);
        // Compares the key with its equals sign, 19 characters, so a longer key that merely begins
        // with the same name is kept as an ordinary line.
        if (current.compare(0, line.find('=') + 1, line, 0, line.find('=') + 1) == 0) {
            // Only the first such line counts; later copies would override it when read.
            if (!replaced) out += line;
            replaced = true;
        } else {
            out += current;
            // Ends an unfinished last line, since the setting would otherwise be appended onto it.
            if (current.back() != '\n') out += '\n';
        }
        start = end;
    }
    if (!replaced) out += line;
    return out;
}

bool CPUtils::updateUploadSettings(const std::string& installFolder, int64_t until) {
    const std::string path = installFolder + S_USER_FILE;
    std::string text;
    // A missing file is fine: the text stays empty and the save below writes a file with this one
    // setting.
    if (DWFileExists(path) && !DWFileLoad(text, path)) {
        // Replacing a file we cannot read would lose its other settings.
        DW_LOG_WARN(DWLogCh::CP_UTILS, "Couldn't read '" + path + "'; not changing it.");
        return false;
    }
    // The file is written before the agent is called, so the new value is already on disk when the
    // request arrives.
    if (!DWFileSaveString(path, replaceUploadsLine(text, until))) return false;
    std::string body;
    // The answer is only logged. With no agent running the function still returns true, as the
    // setting has been saved.
    const bool answered = _zv_httpGet(S_USER_AGENT, S_UPDATE_SETTINGS_URL, body);
    DW_LOG_INFO(DWLogCh::CP_UTILS,
                "Response from client is '" + (answered ? body : std::string("NULL")) + "'");
    return true;
}

bool CPUtils::copyAttributes(CPDiagnosticReport& report) {
    const Handle handle;
    if (!handle.get()) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_initialize() failed: " + lastErrorText());
    } else {
        Attributes attributes(handle.get());
        if (attributes.fetch()) {
            // Written while attributes is alive, since the record's texts are freed at the end of
            // this block.
            report.writeClientAttributes(attributes.record);
            return true;
        }
        DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_getAttributes() failed: " + lastErrorText());
    }
    // Reached from both failures, so the report says why the attributes are absent and does not
    // just lack the section.
    report.write(
        "Error:: Could not copy client attributes. Client is either not installed correctly or "
        "inaccessible");
    report.writeEmptyLine();
    report.writeSeparator();
    return false;
}

void CPUtils::addConnectivityState(CPDiagnosticReport& report, const std::string& installFolder) {
    std::string guid;
    // Without a GUID or a handle the function returns before the heading, so the report gets no
    // empty section.
    if (!getGuid(installFolder, guid)) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "failure getting guid");
        return;
    }
    const Handle handle;
    if (!handle.get()) {
        DW_LOG_WARN(DWLogCh::CP_UTILS, "zv_initialize() failed: " + lastErrorText());
        return;
    }
    report.write("CLIENT CONNECTIVITY");
    // Closed for the length of the request and opened again whatever the outcome, because the
    // lines below and the caller go on writing to the same report. The reply itself goes to the
    // log, not into the report.
    report.close();
    std::string reply;
    if (_zv_apiRequest(handle.get(),
                       "api?function=control&guid=" + _zv_urlEncode(guid) +
                           "&controlfunction=reportconnectivity&apiversion=" + ZV_API_VERSION,
                       reply))
        DW_LOG_INFO(DWLogCh::CP_UTILS, "report connectivity response was: '" + reply + "'.");
    else
        DW_LOG_WARN(DWLogCh::CP_UTILS, "report connectivity response was NULL.");
    report.open();
    report.writeEmptyLine();
    report.writeSeparator();
}

namespace {

// Has no data of its own, so a single instance can serve every caller.
class SystemAgent : public CPAgent {
public:
    bool isClientRunning(std::string& message) override {
        return CPUtils::isClientRunning(message);
    }
    bool isClientListening(std::string& message) override {
        return CPUtils::isClientListening(message);
    }
    bool isClientOnline() override { return CPUtils::isClientOnline(); }
    bool dumpPersistentStateFileNow() override { return CPUtils::dumpPersistentStateFileNow(); }
    bool isEulaAccepted(const std::string& installFolder) override {
        return CPUtils::isEulaAccepted(installFolder);
    }
    bool getGuid(const std::string& installFolder, std::string& guid) override {
        return CPUtils::getGuid(installFolder, guid);
    }
    void getFileCollection(DWFileCollection* collection,
                           const std::string& installFolder) override {
        CPUtils::getFileCollection(collection, installFolder);
    }
    void getSupportResources(DWSupportResourceCollection* collection,
                             const std::string& installFolder) override {
        CPUtils::getSupportResources(collection, installFolder);
    }
    bool getInterfaceVersion(const std::string& installFolder, std::string& version) override {
        return CPUtils::getInterfaceVersion(installFolder, version);
    }
    bool updateUploadSettings(const std::string& installFolder, int64_t until) override {
        return CPUtils::updateUploadSettings(installFolder, until);
    }
    bool copyAttributes(CPDiagnosticReport& report) override {
        return CPUtils::copyAttributes(report);
    }
    void addConnectivityState(CPDiagnosticReport& report,
                              const std::string& installFolder) override {
        CPUtils::addConnectivityState(report, installFolder);
    }
};

}  // namespace

CPAgent& CPAgent::system() {
    // Built on the first call, and only once even if several threads make it. It lives until the
    // program ends, so the references and pointers kept as default agents stay valid during a run.
    static SystemAgent agent;
    return agent;
}
