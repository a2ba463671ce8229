/*
 * Creates the real HTTP origin source for a file, handing it this factory for further objects.
 */
#include "ObjectFactory.h"

#include "CLIDownloadManager_FileHttpSeam.h"

namespace Cli {

std::unique_ptr<CLIDownloadManager::HTTPSource> AgentObjectFactory::createHttpSource(
    CLIDownloadManager::File* file, const Record& record, bool integritySource) {
    return CLIHttpOriginSource::create(file, record, integritySource, *this);
}

}  // namespace Cli
