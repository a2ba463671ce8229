/*
 * Holds named queues of text messages and a set of name/value pairs, both in maps inside one
 * object. A producer's queuePushBack appends a message and then sets the wake event registered for
 * that queue, if there is one; the consumer wakes and takes messages from the front with
 * queuePopFront. Every queue call takes the object's lock, and queue and event names are
 * lower-cased before lookup. The name/value pairs are written by setLegacyValue and only read for
 * logData, which masks secret values.
 */
#include "CLISharedData.h"

#include "DWStrUtils.h"

const std::string CLISharedData::S_ONLINE_MANAGER_QUEUE = "CLIOnlineManager_commandQueue";
const std::string CLISharedData::S_BRAIN_QUEUE = "CLIBrain_CommandQueue";
const std::string CLISharedData::S_DOWNLOAD_MANAGER_QUEUE = "CLIDownloadManager_commandQueue";
const std::string CLISharedData::S_LOCALHOST_MANAGER_QUEUE = "CLILocalhostManager_commandQueue";
const std::string CLISharedData::S_GUI_MANAGER_QUEUE = "CLIGUIManager_commandQueue";

CLISharedData::CLISharedData(const std::string& installFolder, const std::string& filename,
                             CLIConfig* configuration)
    : _config(configuration), _installFolder(installFolder) {
    // The expression text is what the failed assertion logs.
    // clang-format off
    DW_ASSERT(DWLogCh::CLI_SHARED_DATA, !filename.empty( ));
    // clang-format on
    _datFilePath = installFolder + "/" + filename;
}

void CLISharedData::test() {
    DWSynchronizedObject::test();
    if (_datFilePath.empty()) {
        DW_LOG_ERROR(DWLogCh::CLI_SHARED_DATA,
                     "CLISharedData::test invariant failed; (!_datFilePath.empty( )) is not true.");
        DWSimulateAbortSignal();
    }
}

// Takes no lock, so the caller must hold it. A name seen for the first time gets an empty queue
// here, even when the caller only asks for its size or clears it.
std::list<std::string>& CLISharedData::_queue(const std::string& name) {
    return _queues[DWToLower(name)];
}

void CLISharedData::queuePushBack(const std::string& name, const std::string& message) {
    DW_SYNCHRONIZED_METHOD();
    _queue(name).push_back(message);
    // Under the lock, so the consumer cannot remove and close its event meanwhile.
    queueWake(name);
}

// A queue has one event at most: a second call for the same name replaces the first event.
void CLISharedData::queueSetWakeEvent(const std::string& name, DWEvent event) {
    DW_SYNCHRONIZED_METHOD();
    if (event)
        _wakeEvents[DWToLower(name)] = event;
    else
        _wakeEvents.erase(DWToLower(name));
}

// queuePushBack calls this with the lock already held, so the lock must let the same thread enter
// twice.
bool CLISharedData::queueWake(const std::string& name) {
    DW_SYNCHRONIZED_METHOD();
    auto found = _wakeEvents.find(DWToLower(name));
    if (found == _wakeEvents.end()) return false;
    DWEventSet(found->second);
    return true;
}

bool CLISharedData::queuePopFront(const std::string& name, std::string& out) {
    DW_SYNCHRONIZED_METHOD();
    std::list<std::string>& queue = _queue(name);
    if (queue.empty()) return false;
    // The text is moved out before pop_front destroys the element that held it.
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}

unsigned CLISharedData::queueSize(const std::string& name) {
    DW_SYNCHRONIZED_METHOD();
    // Only a snapshot: once the lock is released another thread may post or pop.
    return static_cast<unsigned>(_queue(name).size());
}

void CLISharedData::queueClear(const std::string& name) {
    DW_SYNCHRONIZED_METHOD();
    // The queue's wake event stays registered, so later posts still wake the consumer.
    _queue(name).clear();
}

void CLISharedData::setLegacyValue(const std::string& name, const std::string& value) {
    DW_SYNCHRONIZED_METHOD();
    // Unlike queue names, these keep their letter case, so two spellings are two entries; the same
    // name again overwrites the value.
    _legacyValues[name] = value;
}

// Names are matched without regard to case: a secret under an odd spelling must not reach the log.
bool CLISharedData::isLoggableKey(const std::string& name) {
    static const char* const secretSuffixes[] = {"_proxyauth", "_basicauth", "_queryauth",
                                                 "_authtoken", "dw_owner",   "_cookiestring"};
    for (const char* suffix : secretSuffixes) {
        // Only the end of the name counts: "x_ProxyAuth" is masked, "x_proxyauth_mode" is not.
        if (DWEndsWithI(name, suffix)) return false;
    }
    return true;
}

void CLISharedData::logData() {
    DW_LOG_WARN(DWLogCh::CLI_SHARED_DATA, "CLISharedData dump:");
    for (const auto& [name, value] : _legacyValues) {
        DW_LOG_WARN(DWLogCh::CLI_SHARED_DATA, name + "=" + (isLoggableKey(name) ? value : "*"));
    }
}
