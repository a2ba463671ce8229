/*
 * Defines both interfaces' virtual destructors out of line, each of them defaulted.
 */
#include "CLIIntegrityStandIns.h"

CLIIntegrityFileDownloader::~CLIIntegrityFileDownloader() = default;
CLIBadSourceFinder::~CLIBadSourceFinder() = default;
