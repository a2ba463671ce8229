// The download manager's pool of idle connections: HTTP (a TCP connection to an origin with the
// connector that opened it), Zuri (a UDP peer connection) and DWP (a TCP peer connection). A
// source that ends with a healthy connection parks it here; the next source for the same key
// takes it back with the speed the last user measured.
//
// Per kind: a multimap from key to pooled peer (equal keys in parking order, so a lookup takes
// the longest-parked) and a list of the same entries in parking order, from which eviction at
// the limit and expiry work. An entry leaves both together, and never moves within its list.
//
// While parked, a connection is a Peer of the download manager: the manager delivers its events
// through update(), and a true result means the peer has removed and deleted itself. Idle ages
// read the pool's clock; the manager calls pruneExpired() on its one-second timer.
//
// Download manager's thread only; nothing here is locked. Settings are read on every call.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "CLIDownloadManager_Peer.h"
#include "DWClock.h"

class CLIConfig;
class CLIConnectionServices;
class CLIMegaSocket;
class DWProxyConnector;
struct DWNetEventSetEntry;
struct DWNetTcpSocket;

class CLIPersistentConnectionPool {
public:
    class PconnPeer;
    using Map = std::multimap<std::string, std::unique_ptr<PconnPeer>>;
    using List = std::list<Map::iterator>;

    // A pooled connection. Its socket's user pointer is the Peer while it is parked.
    class PconnPeer : public CLIDownloadManager::Peer {
    public:
        PconnPeer(const std::string& key, CLIConnectionServices* manager,
                  CLIPersistentConnectionPool* pool, int32_t speed);
        ~PconnPeer() override;

        std::string getKey() const { return m_key; }
        // "HTTP", "Zuri" or "DWP".
        virtual std::string getKind() const { return std::string(); }
        virtual DWNetTcpSocket* getSocket() const { return nullptr; }
        virtual CLIMegaSocket* getMegaSocket() const { return nullptr; }
        int64_t getParkedTime() const { return m_parkedTime; }
        int32_t getSpeed() const { return m_speed; }
        // Whole seconds since parking, truncated.
        int64_t getIdleAge() const;

    protected:
        friend class CLIPersistentConnectionPool;

        std::string m_key;
        CLIConnectionServices* m_manager;
        CLIPersistentConnectionPool* m_pool;
        int64_t m_parkedTime;
        int32_t m_speed;
        Map::iterator m_mapEntry;
        List::iterator m_listEntry;
    };

    // A TCP connection (plain, never TLS) to an origin; watched for readability only.
    class PconnHttpPeer : public PconnPeer {
    public:
        PconnHttpPeer(const std::string& key, CLIConnectionServices* manager,
                      CLIPersistentConnectionPool* pool, int32_t speed, DWProxyConnector* connector,
                      DWNetTcpSocket* socket);
        ~PconnHttpPeer() override;
        // Data or a close from an idle origin: the connection is of no further use.
        bool update(bool readable, bool writable) override;
        std::string getKind() const override { return "HTTP"; }
        DWNetTcpSocket* getSocket() const override { return m_s; }

    private:
        friend class CLIPersistentConnectionPool;
        // Clears the socket's user pointer and leaves the event set; idempotent.
        void _unregister();

        DWProxyConnector* m_connector;
        DWNetTcpSocket* m_s;
        DWNetEventSetEntry* m_eventSetEntry = nullptr;
        bool m_registered = false;
    };

    // A Zuri connection; the peer is the connection's owner while parked.
    class PconnMegaPeer : public PconnPeer {
    public:
        PconnMegaPeer(const std::string& key, CLIConnectionServices* manager,
                      CLIPersistentConnectionPool* pool, int32_t speed, CLIMegaSocket* socket,
                      bool driftwing);
        ~PconnMegaPeer() override;
        bool update(bool readable, bool writable) override;
        std::string getKind() const override { return "Zuri"; }
        CLIMegaSocket* getMegaSocket() const override { return m_socket; }
        bool isDriftwing() const { return m_driftwing; }

        // Packet handlers; true when the connection has left the pool (the peer is gone).
        bool updateDriftwing(const std::string& payload);
        bool updateVevedu(const std::string& payload);

    private:
        friend class CLIPersistentConnectionPool;

        CLIMegaSocket* m_socket;
        std::string m_switchVersion;
        bool m_driftwing;
    };

    // A DWP/1.0 connection to a peer. Bytes of a message not yet complete stay in the receive
    // buffer and make the connection busy.
    class PconnDwpPeer : public PconnPeer {
    public:
        PconnDwpPeer(const std::string& key, CLIConnectionServices* manager,
                     CLIPersistentConnectionPool* pool, int32_t speed, DWNetTcpSocket* socket,
                     const std::string& peerAddress);
        ~PconnDwpPeer() override;
        bool update(bool readable, bool writable) override;
        std::string getKind() const override { return "DWP"; }
        DWNetTcpSocket* getSocket() const override { return m_s; }
        const std::string& getPeerAddress() const { return m_peerAddress; }
        bool isBusy() const { return !m_recvBuffer.empty(); }

        static constexpr int S_MAX_RECV = 32768;

    private:
        friend class CLIPersistentConnectionPool;
        void _unregister();

        DWNetTcpSocket* m_s;
        std::string m_recvBuffer;
        DWNetEventSetEntry* m_eventSetEntry = nullptr;
        bool m_registered = false;
        std::string m_switchVersion;
        std::string m_peerAddress;
    };

    // manager and configuration are not owned; a null manager is a programming error (aborts).
    CLIPersistentConnectionPool(CLIConnectionServices* manager, CLIConfig* configuration,
                                DWClock clock = DWSystemClock());
    ~CLIPersistentConnectionPool();
    CLIPersistentConnectionPool(const CLIPersistentConnectionPool&) = delete;
    CLIPersistentConnectionPool& operator=(const CLIPersistentConnectionPool&) = delete;

    // True: the pool took connector and socket (the caller forgets both). False: the caller
    // keeps and closes them. HTTP sources of integrity data and of content never share one.
    bool saveHttp(const std::string& key, DWProxyConnector* connector, DWNetTcpSocket* socket,
                  int32_t speed, bool integritySource);
    // True: the pool took the socket.
    bool saveMega(const std::string& masterVersion, CLIMegaSocket* socket, int32_t speed,
                  bool driftwing);
    // Empty texts are a programming error (abort). True: the pool took the socket.
    bool saveDwp(const std::string& peerAddress, const std::string& masterVersion,
                 DWNetTcpSocket* socket, int32_t speed = 0);

    // The longest-parked connection of the key; on success the caller owns the connector and the
    // socket written to the out parameter.
    std::unique_ptr<DWProxyConnector> lookupHttp(const std::string& key, DWNetTcpSocket*& socket,
                                                 int32_t& speed, bool integritySource);
    CLIMegaSocket* lookupMega(const std::string& masterVersion, int32_t& speed);
    // (peer address, socket); ("", null) when nothing is returned, also while the longest-parked
    // connection of the version holds part of a message.
    std::pair<std::string, DWNetTcpSocket*> lookupDwp(const std::string& masterVersion,
                                                      int32_t& speed);

    // Removes the pooled connection and disposes of it: closed, or handed to a new source after
    // an accepted switch. The peer is deleted.
    void onClose(PconnPeer* peer);
    // Closes the connections idle for their kind's maximum age or longer; the count closed.
    int pruneExpired();
    int prune(List& list, int64_t maxIdleAgeSec);

    int64_t getHttpCount() const { return static_cast<int64_t>(m_httpList.size()); }
    // The HTTP connection parked longest ago; null when none.
    PconnPeer* getLeastRecentlyUsedHttp() const {
        return m_httpList.empty() ? nullptr : m_httpList.front()->second.get();
    }
    int64_t getMegaCount() const { return static_cast<int64_t>(m_megaList.size()); }
    int64_t getDwpCount() const { return static_cast<int64_t>(m_dwpList.size()); }
    int64_t now() const { return m_clock(); }

private:
    // The per-kind limit loop; false when the limit (0 or less) lets nothing be parked.
    bool _makeRoom(List& list, int64_t limit, const std::string& kindText);
    void _insert(Map& map, List& list, const std::string& mapKey, std::unique_ptr<PconnPeer> peer);
    // Takes the entry out of its map and list; the caller owns the peer.
    std::unique_ptr<PconnPeer> _remove(PconnPeer* peer);
    Map& _mapOf(const PconnPeer& peer);
    List& _listOf(const PconnPeer& peer);

    CLIConnectionServices* m_manager;
    CLIConfig* m_configuration;
    DWClock m_clock;
    Map m_httpMap;
    Map m_megaMap;
    Map m_dwpMap;
    List m_httpList;
    List m_megaList;
    List m_dwpList;
};
