#include "CLIFileStateGuard.h"

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "DW.h"
#include "DWFile.h"
#include "DWHttpRequest.h"
#include "DWLog.h"
#include "DWLogLimiter.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_FILE_STATE_GUARD;
using FA = DWFileAttributes;

std::string urlOf(CLIFileAttributes& attributes) {
    return DWHttpRequest::maskUrlForLog(attributes.getString(FA::S_URL));
}

// Name and path, as both the basic and the disk-space check want them.
bool haveNameAndPath(CLIFileAttributes& attributes, const std::string& url) {
    if (attributes.getString(FA::S_NAME).empty()) {
        DW_LOG_WARN(CH, "name not set for '" + url + "'");
        return false;
    }
    if (attributes.getString(FA::S_PATH).empty()) {
        DW_LOG_WARN(CH, "File path not set for '" + url + "'");
        return false;
    }
    return true;
}

}  // namespace

std::string CLIFileStateGuard::TransitionBase::toString() const {
    return getFrom().getName() + "->" + getTo().getName();
}

CLIFileStateGuard::CLIFileStateGuard(CLIFileAttributes& attributes, CLIConfig* configuration,
                                     CLIGlobalData* globalData)
    : _attributes(attributes), _configuration(configuration), _globalData(globalData) {}

bool CLIFileStateGuard::transition(const DWFileState& to) {
    // One step under the record's lock: no other thread changes the state between the check and
    // the write.
    DWAutoLock guard(_attributes);
    const DWFileState& from = _attributes.getFileState();
    if (isValidTransition(to, false)) {
        DW_LOG_INFO(CH, "Status of '" + urlOf(_attributes) + "' set to " + to.getName() + " from " +
                            from.getName());
        _attributes.setString(FA::S_STATUS, to.getName());
        return true;
    }
    if (&from == &DWFileState::S_COMPLETE) return false;
    DW_LOG_WARN(CH, "Setting state of '" + urlOf(_attributes) + "' to PAUSED with reason '" +
                        S_STATE_VIOLATION + "'");
    _attributes.setString(FA::S_STATUS, DWFileState::S_PAUSED.getName());
    _attributes.setString(FA::S_PAUSE_REASON, S_STATE_VIOLATION);
    return false;
}

bool CLIFileStateGuard::isValidTransition(const DWFileState& to, bool blockMap) {
    DWAutoLock guard(_attributes);
    const DWFileState& from = _attributes.getFileState();
    // The texts are made only for a line that is written: every restreamed serve passes here.
    auto text = [&]() { return from.getName() + "->" + to.getName(); };
    const TransitionBase* found = findTransition(from, to);
    bool result = false;
    if (found != nullptr) {
        result = found->sanityCheck(_attributes, _globalData, _configuration, blockMap);
    } else {
        DW_LOG_WARN(
            CH, "Undefined transition '" + text() + "' requested for '" + urlOf(_attributes) + "'");
    }
    if (!result)
        DW_LOG_WARN(CH, "Transition '" + text() + "' requested for '" + urlOf(_attributes) +
                            "' violates policy.");
    // A download that fails its complete checks (block map still behind the content, bytes not
    // verified) would be served as finished and corrupt: those changes are refused whatever the
    // policy says.
    const bool completing = &to == &DWFileState::S_COMPLETE || &to == &DWFileState::S_MOVING;
    const bool enforced = completing || (_configuration != nullptr &&
                                         _configuration->test(CLIConfig::enforcestatetransitions));
    if (result || !enforced) {
        DW_LOG_INFO(CH, "Transition for '" + text() + "' requested for '" + urlOf(_attributes) +
                            "' is allowed.");
        return true;
    }
    return false;
}

bool CLIFileStateGuard::basicFileStateChecks(CLIFileAttributes& attributes) {
    if (attributes.test(FA::S_NEW_DOWNLOAD_MECHANISM)) return true;
    const std::string url = urlOf(attributes);
    if (!haveNameAndPath(attributes, url)) return false;
    const std::string path = attributes.getString(FA::S_PATH);
    if (!DWFileExists(path)) {
        DW_LOG_WARN(CH, "File path '" + path + "' does not exist for '" + url + "'");
        return false;
    }
    return true;
}

bool CLIFileStateGuard::completeFileStateChecks(CLIFileAttributes& attributes,
                                                uint64_t expectedSize) {
    const std::string url = urlOf(attributes);
    if (!attributes.getData()->contains(FA::S_SIZE.getName())) {
        DW_LOG_WARN(CH, "File size not set for '" + url + "'");
        return false;
    }
    const int64_t size = attributes.calc64(FA::S_SIZE);
    const bool simple = attributes.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM);
    if (!(size > 0 || (simple && size == 0))) {
        DW_LOG_WARN(CH, "Improper value for file attribute size " + DWInt64ToString(size) +
                            " for '" + url + "'");
        return false;
    }
    // The basic check does not ask a new-mechanism record for its path; without one there is no
    // file to measure.
    const std::string path = attributes.getString(FA::S_PATH);
    if (path.empty()) {
        DW_LOG_WARN(CH, "File path not set for '" + url + "'");
        return false;
    }
    if (simple) return true;
    const uint64_t actual = DWFileSize(path);
    const uint64_t contentSize = static_cast<uint64_t>(size);
    const int64_t streamCount = attributes.calc64(FA::S_STREAM_COUNT);
    if (streamCount == 0 && actual != expectedSize) {
        DW_LOG_WARN(CH, "File size '" + DWUInt64ToString(expectedSize) +
                            "' does not match actual size '" + DWUInt64ToString(actual) +
                            "' for '" + url + "'");
        return false;
    }
    if (streamCount != 0 && actual != expectedSize && actual != contentSize) {
        DW_LOG_WARN(CH, "For restreamed file, actual size " + DWUInt64ToString(actual) +
                            " matches neither expected size with block map (" +
                            DWUInt64ToString(expectedSize) + "), nor S_SIZE attribute (" +
                            DWInt64ToString(size) + ")");
        return false;
    }
    const int64_t verifiedBytes = attributes.calc64(FA::S_VERIFIED_BYTES);
    if (verifiedBytes != size) {
        DW_LOG_WARN(CH, "Verified bytes '" + DWInt64ToString(verifiedBytes) +
                            "' is not equal to file size '" + DWInt64ToString(size) + "' for '" +
                            url + "'");
        return false;
    }
    // Every serve of a complete file restreams it and passes here again: a page that asks for
    // it in a loop would otherwise write this line at its request rate.
    static DWLogLimiter noSettingsLog;
    if (attributes.test(FA::S_NEW_DOWNLOAD_MECHANISM) && !attributes.test(FA::S_GOT_SETTINGS))
        DW_LOG_LIMITED(noSettingsLog, CH, DWLog::WARN,
                       "Download complete but didn't get per-object settings for '" + url + "'");
    return true;
}

bool CLIFileStateGuard::transitionToInsufficientDiskSpace(CLIFileAttributes& attributes) {
    const std::string url = urlOf(attributes);
    if (!haveNameAndPath(attributes, url)) return false;
    const std::string path = attributes.getString(FA::S_PATH);
    if (DWFileExists(path)) {
        const uint64_t size = DWFileSize(path);
        if (size != 0) {
            DW_LOG_WARN(CH, "Non-zero size file at path '" + path + "' exists for '" + url +
                                "', size '" + DWUInt64ToString(size) + "'");
            return false;
        }
    }
    return true;
}
