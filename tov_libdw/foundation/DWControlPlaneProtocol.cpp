/*
 * Defines the four status constants of the download report.
 */
#include "DWControlPlaneProtocol.h"

namespace DWControlPlaneProtocol {

// Constructed during static initialisation, so static initialisers in other files cannot rely on
// them.
const CliCnDlStat::StatusValue CliCnDlStat::StatusValue::COMPLETE("COMPLETE");
const CliCnDlStat::StatusValue CliCnDlStat::StatusValue::DISCONNECTED("DISCONNECTED");
const CliCnDlStat::StatusValue CliCnDlStat::StatusValue::DOWNLOADING("DOWNLOADING");
const CliCnDlStat::StatusValue CliCnDlStat::StatusValue::PAUSED("PAUSED");

}  // namespace DWControlPlaneProtocol
