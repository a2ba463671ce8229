// The download manager's connection objects. A Peer is anything the manager's thread drives
// from its event set (a source, an inbound peer not yet authenticated, a cache request, a
// pooled connection). Owned and updated by the manager's thread only.
#pragma once

#include "CLIDownloadManager.h"

class CLIDownloadManager::Peer {
public:
    Peer() = default;
    virtual ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Cheap invariant check.
    virtual void test() {}
    // One pass with the socket's readiness; true when the peer wants to be destroyed.
    // update(true, true) lets it do whatever it can without waiting for readiness.
    virtual bool update(bool readable, bool writable) = 0;
};
