// The download manager's pool of idle HTTP, Zuri and DWP connections, and the stand-in the
// agent uses until the real pool exists: it pools nothing, so every connection is closed by its
// owner as if pooling were disabled. Belongs to the download manager's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIDownloadManager_Peer.h"

class CLIMegaSocket;
struct DWNetTcpSocket;

class CLIPersistentConnectionPool {
public:
    // A pooled connection: a Peer whose update handles its own removal from the pool.
    class PconnPeer : public CLIDownloadManager::Peer {
    public:
        // The Zuri connection of a pooled Zuri peer (null for TCP), its peer address and token.
        virtual CLIMegaSocket* getMegaSocket() const = 0;
        virtual const std::string& getPeerAddress() const = 0;
        virtual int getMegaToken() const = 0;
    };

    virtual ~CLIPersistentConnectionPool();

    // Drops idle connections older than their limits.
    virtual void pruneExpired() = 0;
    // Pooled HTTP connections.
    virtual int64_t getHttpCount() const = 0;
    // Parks an inbound DWP connection under the master version and peer address and takes the
    // socket: true. False when DWP pooling is off or the socket is missing or dead: the caller
    // keeps the socket.
    virtual bool saveDwp(const std::string& peerAddress, const std::string& masterVersion,
                         DWNetTcpSocket* socket) = 0;
    // Takes an idle pooled DWP connection out of the pool; null when none (or it is busy).
    virtual std::unique_ptr<PconnPeer> lookupDwp(const std::string& peerAddress,
                                                 const std::string& masterVersion) = 0;
    // Takes a pooled Zuri connection for the master version out of the pool with its last
    // speed (bytes per second); null when none.
    virtual std::unique_ptr<PconnPeer> lookupMega(const std::string& masterVersion,
                                                  double& speed) = 0;
    // Removes the pooled connection and closes it.
    virtual void onClose(PconnPeer* connection) = 0;
};

class CLIEmptyConnectionPool : public CLIPersistentConnectionPool {
public:
    void pruneExpired() override {}
    int64_t getHttpCount() const override { return 0; }
    bool saveDwp(const std::string& peerAddress, const std::string& masterVersion,
                 DWNetTcpSocket* socket) override;
    std::unique_ptr<PconnPeer> lookupDwp(const std::string&, const std::string&) override {
        return nullptr;
    }
    std::unique_ptr<PconnPeer> lookupMega(const std::string&, double& speed) override {
        speed = 0;
        return nullptr;
    }
    void onClose(PconnPeer* connection) override;
};
