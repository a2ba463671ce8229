// The allowed state changes of a download record and their sanity checks.
//
//   from                   to                     check
//   DOWNLOADING            DOWNLOADING            basic
//   DOWNLOADING            PAUSED                 basic
//   DOWNLOADING            NOTFOUND               basic
//   DOWNLOADING            WAITING                basic
//   DOWNLOADING            FORBIDDEN              basic
//   WAITING                PAUSED                 basic
//   PAUSED                 PAUSED                 basic
//   NOTFOUND               NOTFOUND               basic
//   NOTFOUND               WAITING                basic
//   DISCONNECTED           PAUSED                 basic
//   INSUFFICIENTDISKSPACE  PAUSED                 basic
//   FORBIDDEN              FORBIDDEN              basic
//   WAITING                DOWNLOADING            connected
//   PAUSED                 DOWNLOADING            connected
//   DOWNLOADING            MOVING                 complete, then "useDotPart"
//   MOVING                 COMPLETE               complete, block map never counted
//   DOWNLOADING            COMPLETE               complete
//   DOWNLOADING            DISCONNECTED           disconnected
//   PAUSED                 DISCONNECTED           disconnected
//   COMPLETE               WAITING                restreaming
//   WAITING                DISCONNECTED           disconnected
//   DISCONNECTED           DOWNLOADING            connected
//   FORBIDDEN              DOWNLOADING            connected
//   FORBIDDEN              WAITING                basic
//   NOTFOUND               DOWNLOADING            connected
//   WAITING                INSUFFICIENTDISKSPACE  disk space
//   DOWNLOADING            INSUFFICIENTDISKSPACE  disk space
//   PAUSED                 WAITING                connected (its own message)
//
// Nothing leaves or enters UNKNOWN or SEARCHING.
#include <functional>
#include <unordered_map>
#include <utility>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "DWHttpRequest.h"
#include "DWLog.h"

namespace {

const DWLog::Channel& CH = DWLogCh::CLI_FILE_STATE_GUARD;
using FA = DWFileAttributes;
using FS = DWFileState;
using Guard = CLIFileStateGuard;

const char* const S_NOT_CONNECTED = "' failed, not connected.";
const char* const S_WAITING_DISCONNECTED = "' failed, waiting requested but we're disconnected.";

struct PairHash {
    size_t operator()(const std::pair<const FS*, const FS*>& key) const {
        const size_t a = std::hash<const FS*>()(key.first);
        return a ^
               (std::hash<const FS*>()(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

using Table =
    std::unordered_map<std::pair<const FS*, const FS*>, const Guard::TransitionBase*, PairHash>;

// Made on first use, so it exists before the first transition registers.
Table& table() {
    static Table map;
    return map;
}

std::vector<const Guard::TransitionBase*>& inOrder() {
    static std::vector<const Guard::TransitionBase*> list;
    return list;
}

void fail(const Guard::TransitionBase& transition, CLIFileAttributes& attributes,
          const char* ending) {
    DW_LOG_WARN(CH, "Transition '" + transition.toString() + "' requested for '" +
                        DWHttpRequest::maskUrlForLog(attributes.getString(FA::S_URL)) + ending);
}

bool connected(const Guard::TransitionBase& transition, CLIFileAttributes& attributes,
               CLIGlobalData* globalData, CLIConfig* configuration, const char* ending) {
    if (!Guard::basicFileStateChecks(attributes)) return false;
    if (globalData != nullptr && globalData->test(CLIGlobalData::connectedToCn)) return true;
    const bool offlineDownloads =
        configuration == nullptr || configuration->test(CLIConfig::EnableOfflineDownloads);
    if (offlineDownloads && attributes.test(FA::S_NEW_DOWNLOAD_MECHANISM)) return true;
    fail(transition, attributes, ending);
    return false;
}

bool disconnected(const Guard::TransitionBase& transition, CLIFileAttributes& attributes,
                  CLIGlobalData* globalData) {
    if (!Guard::basicFileStateChecks(attributes)) return false;
    if (globalData == nullptr || !globalData->test(CLIGlobalData::connectedToCn)) return true;
    if (CLIOnlineManager::isShuttingDown()) return true;
    fail(transition, attributes, "' failed, disconnect requested but we're connected.");
    return false;
}

// Content plus, unless the download is simple, the block map still behind it: one bit per
// 1024-byte block, rounded up to whole bytes.
uint64_t expectedSize(CLIFileAttributes& attributes, bool blockMap) {
    const int64_t size = attributes.calc64(FA::S_SIZE);
    if (size <= 0) return static_cast<uint64_t>(size);
    uint64_t expected = static_cast<uint64_t>(size);
    if (blockMap && !attributes.test(FA::S_SIMPLE_DOWNLOAD_MECHANISM)) {
        const uint64_t blocks = (expected + 1023) / 1024;
        expected += (blocks + 7) / 8;
    }
    return expected;
}

bool complete(CLIFileAttributes& attributes, bool blockMap) {
    if (!Guard::basicFileStateChecks(attributes)) return false;
    return Guard::completeFileStateChecks(attributes, expectedSize(attributes, blockMap));
}

// MOVING renames the temporary file afterwards: without one there is nothing to move.
bool completeWithDotPart(const Guard::TransitionBase& transition, CLIFileAttributes& attributes,
                         bool blockMap) {
    if (!complete(attributes, blockMap)) return false;
    if (attributes.test(FA::S_USE_DOT_PART)) return true;
    fail(transition, attributes, "' failed, 'use_dotpart' not set.");
    return false;
}

}  // namespace

void CLIFileStateGuard::_register(const TransitionBase* transition) {
    table()[{&transition->getFrom(), &transition->getTo()}] = transition;
    inOrder().push_back(transition);
}

const CLIFileStateGuard::TransitionBase* CLIFileStateGuard::findTransition(const DWFileState& from,
                                                                           const DWFileState& to) {
    const Table& map = table();
    auto it = map.find({&from, &to});
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const CLIFileStateGuard::TransitionBase*>& CLIFileStateGuard::getTransitions() {
    return inOrder();
}

// The sanity check of one pair, then the pair's one instance; the instances register in this
// order. The check sees: a (the record), g (global data), c (configuration), blockMap, *this.
#define CLI_TRANSITION(from, to, check)                                                           \
    template <>                                                                                   \
    bool Guard::Transition<FS::from, FS::to>::sanityCheck(CLIFileAttributes& a, CLIGlobalData* g, \
                                                          CLIConfig* c, bool blockMap) const {    \
        (void)g;                                                                                  \
        (void)c;                                                                                  \
        (void)blockMap;                                                                           \
        return check;                                                                             \
    }                                                                                             \
    static const Guard::Transition<FS::from, FS::to> s_##from##_##to;

CLI_TRANSITION(S_DOWNLOADING, S_DOWNLOADING, basicFileStateChecks(a))
CLI_TRANSITION(S_DOWNLOADING, S_PAUSED, basicFileStateChecks(a))
CLI_TRANSITION(S_DOWNLOADING, S_NOT_FOUND, basicFileStateChecks(a))
CLI_TRANSITION(S_DOWNLOADING, S_WAITING, basicFileStateChecks(a))
CLI_TRANSITION(S_DOWNLOADING, S_FORBIDDEN, basicFileStateChecks(a))
CLI_TRANSITION(S_WAITING, S_PAUSED, basicFileStateChecks(a))
CLI_TRANSITION(S_PAUSED, S_PAUSED, basicFileStateChecks(a))
CLI_TRANSITION(S_NOT_FOUND, S_NOT_FOUND, basicFileStateChecks(a))
CLI_TRANSITION(S_NOT_FOUND, S_WAITING, basicFileStateChecks(a))
CLI_TRANSITION(S_DISCONNECTED, S_PAUSED, basicFileStateChecks(a))
CLI_TRANSITION(S_INSUFFICIENT_DISK_SPACE, S_PAUSED, basicFileStateChecks(a))
CLI_TRANSITION(S_FORBIDDEN, S_FORBIDDEN, basicFileStateChecks(a))
CLI_TRANSITION(S_WAITING, S_DOWNLOADING, connected(*this, a, g, c, S_NOT_CONNECTED))
CLI_TRANSITION(S_PAUSED, S_DOWNLOADING, connected(*this, a, g, c, S_NOT_CONNECTED))
CLI_TRANSITION(S_DOWNLOADING, S_MOVING, completeWithDotPart(*this, a, blockMap))
CLI_TRANSITION(S_MOVING, S_COMPLETE,
               basicFileStateChecks(a) &&
                   completeFileStateChecks(a, static_cast<uint64_t>(a.calc64(FA::S_SIZE))))
CLI_TRANSITION(S_DOWNLOADING, S_COMPLETE, complete(a, blockMap))
CLI_TRANSITION(S_DOWNLOADING, S_DISCONNECTED, disconnected(*this, a, g))
CLI_TRANSITION(S_PAUSED, S_DISCONNECTED, disconnected(*this, a, g))
CLI_TRANSITION(S_COMPLETE, S_WAITING, a.test(FA::S_RESTREAMING) && basicFileStateChecks(a))
CLI_TRANSITION(S_WAITING, S_DISCONNECTED, disconnected(*this, a, g))
CLI_TRANSITION(S_DISCONNECTED, S_DOWNLOADING, connected(*this, a, g, c, S_NOT_CONNECTED))
CLI_TRANSITION(S_FORBIDDEN, S_DOWNLOADING, connected(*this, a, g, c, S_NOT_CONNECTED))
CLI_TRANSITION(S_FORBIDDEN, S_WAITING, basicFileStateChecks(a))
CLI_TRANSITION(S_NOT_FOUND, S_DOWNLOADING, connected(*this, a, g, c, S_NOT_CONNECTED))
CLI_TRANSITION(S_WAITING, S_INSUFFICIENT_DISK_SPACE, transitionToInsufficientDiskSpace(a))
CLI_TRANSITION(S_DOWNLOADING, S_INSUFFICIENT_DISK_SPACE, transitionToInsufficientDiskSpace(a))
CLI_TRANSITION(S_PAUSED, S_WAITING, connected(*this, a, g, c, S_WAITING_DISCONNECTED))

#undef CLI_TRANSITION
