// Vocabulary of the control-plane protocol shared with the file records.
#pragma once

#include <string>

#include "DWEnumeration.h"

namespace DWControlPlaneProtocol {

// The download status report.
struct CliCnDlStat {
    // The status the report carries for a file.
    class StatusValue : public DWEnumeration {
    public:
        static const StatusValue COMPLETE;
        static const StatusValue DISCONNECTED;
        static const StatusValue DOWNLOADING;
        static const StatusValue PAUSED;

    private:
        explicit StatusValue(const std::string& name) : DWEnumeration(name) {}
    };
};

}  // namespace DWControlPlaneProtocol
