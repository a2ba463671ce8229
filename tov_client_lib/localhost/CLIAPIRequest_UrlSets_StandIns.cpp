// Stand-in for what the URL sets use of the download functions until those land. Weak, so that
// the real definition replaces it at link time wherever both are present.
#include "CLIAPIRequest.h"

// Replaced by CLIAPIRequest::resetIfFileMissingFromRecord in CLIAPIRequest_Download.cpp: the
// record is taken as it is.
__attribute__((weak)) bool CLIAPIRequest::resetIfFileMissingFromRecord(FilePtr& file) {
    (void)file;
    return false;
}
