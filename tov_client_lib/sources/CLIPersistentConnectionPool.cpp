#include "CLIPersistentConnectionPool.h"

#include "DWLog.h"

CLIPersistentConnectionPool::~CLIPersistentConnectionPool() = default;

bool CLIEmptyConnectionPool::saveDwp(const std::string& peerAddress,
                                     const std::string& masterVersion, DWNetTcpSocket*) {
    DW_LOG_TRACE(DWLogCh::CLI_PERSISTENT_CONNECTION_POOL,
                 "Not pooling DWP connection of " + peerAddress + " for master version " +
                     masterVersion + ": connection pooling is not available");
    return false;
}

// Nothing was ever pooled here, so the connection is not this pool's to close.
void CLIEmptyConnectionPool::onClose(PconnPeer* connection) {
    if (connection)
        DW_LOG_WARN(DWLogCh::CLI_PERSISTENT_CONNECTION_POOL,
                    "Asked to close a connection this pool does not hold");
}
