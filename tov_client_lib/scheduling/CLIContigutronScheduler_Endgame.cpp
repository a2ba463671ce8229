// The endgame: a hungry source taking work that others still hold once nothing is unassigned.
// Not built yet: every variant grants nothing, so a source that runs dry waits until work comes
// back to the unassigned list (a source closing, a peer lacking a region, a reset).
#include "CLIContigutronScheduler.h"

void CLIContigutron::_endgameV1(ContigutronSourceState*, int32_t, int32_t) {}

void CLIContigutron::_endgameV2(ContigutronSourceState*, int32_t, int32_t) {}

void CLIContigutron::_endgameV3(ContigutronSourceState*, int32_t, int32_t) {}
