// Stand-ins for what other issues build on the download manager; each goes when its issue lands.
#include <algorithm>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_FileSeam.h"
#include "CLIFileAttributes.h"
#include "DWFileState.h"

// stand-in until opening and starting a download lands.
int64_t CLIDownloadManager::totalAvailableHttpSourcesPerFile() const {
    int64_t downloading = 0;
    for (const auto& entry : _cidURLFileMap)
        if (&entry.second->getRecord()->getFileState() == &DWFileState::S_DOWNLOADING)
            ++downloading;
    const int64_t limit = _config ? _config->calc64(CLIConfig::HttpLimit) : 15;
    const int64_t each = downloading > 0 ? limit / downloading : limit;
    const int64_t fileLimit = _config ? _config->calc64(CLIConfig::FileHttpLimit) : 3;
    const int64_t minimum = _config ? _config->calc64(CLIConfig::MinFileHttpSources) : 3;
    return std::max(minimum, std::min(fileLimit, each));
}
