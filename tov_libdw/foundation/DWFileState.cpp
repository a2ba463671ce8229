/*
 * Builds the constants for file states and two name tables that lead back to them. Each constant
 * enters its own address in its class's table as it is constructed, so the tables fill during
 * static initialisation without a separate list to keep in step. An internal state holds pointers
 * to its external state and its status value and owns neither. getInstance() turns a name back
 * into the shared constant.
 */
#include "DWFileState.h"

#include "DW.h"
#include "DWLog.h"

// External states first: each internal state names its external state at construction.
const DWExternalFileState DWExternalFileState::S_NONE("");
const DWExternalFileState DWExternalFileState::S_WAITING("WAITING");
const DWExternalFileState DWExternalFileState::S_DOWNLOADING("DOWNLOADING");
const DWExternalFileState DWExternalFileState::S_PAUSED("PAUSED");
const DWExternalFileState DWExternalFileState::S_COMPLETE("COMPLETE");
const DWExternalFileState DWExternalFileState::S_INSUFFICIENT_DISK_SPACE("INSUFFICIENTDISKSPACE");
const DWExternalFileState DWExternalFileState::S_DISCONNECTED("DISCONNECTED");
const DWExternalFileState DWExternalFileState::S_NOT_FOUND("NOTFOUND");
const DWExternalFileState DWExternalFileState::S_MOVING("MOVING");
const DWExternalFileState DWExternalFileState::S_FORBIDDEN("FORBIDDEN");

namespace {
using SV = DWControlPlaneProtocol::CliCnDlStat::StatusValue;
using EX = DWExternalFileState;
}  // namespace

// The status values live in another unit; only their addresses are taken here, which are fixed
// whatever the order of static initialisation.
const DWFileState DWFileState::S_UNKNOWN(EX::S_NONE, nullptr, "UNKNOWN");
// This state and S_UNKNOWN share an external state, so each passes a name of its own; with the
// default name both would land on one key and the later would replace the earlier.
const DWFileState DWFileState::S_SEARCHING(EX::S_NONE, nullptr, "SEARCHING");
const DWFileState DWFileState::S_WAITING(EX::S_WAITING, nullptr);
const DWFileState DWFileState::S_DOWNLOADING(EX::S_DOWNLOADING, &SV::DOWNLOADING);
const DWFileState DWFileState::S_PAUSED(EX::S_PAUSED, &SV::PAUSED);
const DWFileState DWFileState::S_COMPLETE(EX::S_COMPLETE, &SV::COMPLETE);
const DWFileState DWFileState::S_INSUFFICIENT_DISK_SPACE(EX::S_INSUFFICIENT_DISK_SPACE, nullptr);
const DWFileState DWFileState::S_DISCONNECTED(EX::S_DISCONNECTED, &SV::DISCONNECTED);
const DWFileState DWFileState::S_NOT_FOUND(EX::S_NOT_FOUND, nullptr);
const DWFileState DWFileState::S_MOVING(EX::S_MOVING, nullptr);
const DWFileState DWFileState::S_FORBIDDEN(EX::S_FORBIDDEN, nullptr);

DWExternalFileState::DWExternalFileState(const std::string& name) : DWEnumeration(name) {
    _map()[name] = this;
}

// A function-local static is built on first use, so the table exists even when the very first
// constant registers itself.
DWExternalFileState::Map& DWExternalFileState::_map() {
    static Map map;
    return map;
}

DWFileState::DWFileState(const DWExternalFileState& externalState, const StatusValue* statusValue,
                         const std::string& name)
    : DWEnumeration(name.empty() ? externalState.getName() : name),
      m_externalState(&externalState),
      m_statusValue(statusValue) {
    // Keyed by getName(), not by the parameter, which is empty whenever the name comes from the
    // external state: S_PAUSED is stored under "PAUSED".
    _map()[getName()] = this;
}

DWFileState::Map& DWFileState::_map() {
    static Map map;
    return map;
}

const DWFileState& DWFileState::getInstance(const std::string& name) {
    const Map& map = _map();
    auto it = map.find(name);
    if (it != map.end()) return *it->second;
    DW_LOG_WARN(DWLogCh::DW_FILE_STATE, "Could not find file state with name '" + name + "'");
    return S_UNKNOWN;
}
