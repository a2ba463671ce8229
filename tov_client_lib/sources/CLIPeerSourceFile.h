// What the peer sources (DWP over TCP, Driftwing and Vevedu over Zuri) ask of their per-file
// download beyond what every TCP source needs: the counts of peers served in each direction and
// the pool their idle connections go to. Manager thread only.
#pragma once

#include "CLIDownloadManager_TCPSource.h"

class CLIPersistentConnectionPool;

class CLIPeerSourceFile : public virtual CLITcpSourceFile {
public:
    virtual void incrementDLPeerCount() = 0;
    virtual void decrementDLPeerCount() = 0;
    virtual void incrementULPeerCount() = 0;
    virtual void decrementULPeerCount() = 0;
    // The manager's pool of idle connections; null: none.
    virtual CLIPersistentConnectionPool* getConnectionPool() const = 0;
};
