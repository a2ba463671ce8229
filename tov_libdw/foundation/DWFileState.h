// The states of a file record: eleven internal states, each reported to pages and applications
// as one of ten external states and, for some, to the control plane as a status value.
#pragma once

#include <string>
#include <unordered_map>

#include "DWControlPlaneProtocol.h"
#include "DWEnumeration.h"

class DWExternalFileState : public DWEnumeration {
public:
    static const DWExternalFileState S_NONE;  // the empty name
    static const DWExternalFileState S_WAITING;
    static const DWExternalFileState S_DOWNLOADING;
    static const DWExternalFileState S_PAUSED;
    static const DWExternalFileState S_COMPLETE;
    static const DWExternalFileState S_INSUFFICIENT_DISK_SPACE;
    static const DWExternalFileState S_DISCONNECTED;
    static const DWExternalFileState S_NOT_FOUND;
    static const DWExternalFileState S_MOVING;
    static const DWExternalFileState S_FORBIDDEN;

    using Map = std::unordered_map<std::string, const DWExternalFileState*>;
    // Name to external state; complete once static initialisation is over.
    static const Map& getMap() { return _map(); }

    const std::string& getName() const { return toString(); }

private:
    // Runs only during static initialisation.
    explicit DWExternalFileState(const std::string& name);
    static Map& _map();
};

class DWFileState : public DWEnumeration {
public:
    using StatusValue = DWControlPlaneProtocol::CliCnDlStat::StatusValue;

    static const DWFileState S_UNKNOWN;
    static const DWFileState S_SEARCHING;
    static const DWFileState S_WAITING;
    static const DWFileState S_DOWNLOADING;
    static const DWFileState S_PAUSED;
    static const DWFileState S_COMPLETE;
    static const DWFileState S_INSUFFICIENT_DISK_SPACE;
    static const DWFileState S_DISCONNECTED;
    static const DWFileState S_NOT_FOUND;
    static const DWFileState S_MOVING;
    static const DWFileState S_FORBIDDEN;

    using Map = std::unordered_map<std::string, const DWFileState*>;
    static const Map& getMap() { return _map(); }

    // The state of that exact name, or S_UNKNOWN (logged).
    static const DWFileState& getInstance(const std::string& name);

    const std::string& getName() const { return toString(); }
    const DWExternalFileState& getExternalState() const { return *m_externalState; }
    // Null for states the control plane is not told about.
    const StatusValue* getStatusValue() const { return m_statusValue; }

private:
    // The name defaults to the external state's; runs only during static initialisation.
    DWFileState(const DWExternalFileState& externalState, const StatusValue* statusValue,
                const std::string& name = std::string());
    static Map& _map();

    const DWExternalFileState* m_externalState;
    const StatusValue* m_statusValue;
};
