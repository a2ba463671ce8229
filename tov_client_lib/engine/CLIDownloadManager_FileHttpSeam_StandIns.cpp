// Stand-ins for what the HTTP origin source's seam hands to the File; drop each when the File's
// own operation lands.
#include "CLIDownloadManager_FileHttpSeam.h"

// stand-in until the File's HTTP update results land (File::handleHttpUpdateResult replaces it):
// only "Ok" keeps the source.
bool CLIHttpOriginSource::_fileKeeps(const HttpUpdateResult& result) {
    return &result == &HttpUpdateResult::OK;
}
