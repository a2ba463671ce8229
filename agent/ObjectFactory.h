// The agent's object factory: the stand-in factory's schedulers, checker and pool, with the real
// HTTP origin source for a file's HTTP and integrity sources.
#pragma once

#include "CLIObjectFactory.h"

namespace Cli {

class AgentObjectFactory : public CLIStandInObjectFactory {
public:
    using CLIStandInObjectFactory::CLIStandInObjectFactory;

    std::unique_ptr<CLIDownloadManager::HTTPSource> createHttpSource(CLIDownloadManager::File* file,
                                                                     const Record& record,
                                                                     bool integritySource) override;
};

}  // namespace Cli
