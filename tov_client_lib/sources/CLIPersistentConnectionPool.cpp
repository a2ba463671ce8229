/*
 * Keeps idle HTTP, Zuri and DWP connections after their source is done and hands them to a later
 * source with the same key. Each kind has a map that owns the entries and a list of map positions
 * in parking order, and each entry remembers its place in both. The save methods check the
 * connection, make room and insert; the lookup methods take an entry out and pass its connection
 * to the caller. Eviction, expiry and destruction all end in onClose, which closes the connection
 * or lets the manager switch it to another source.
 */
#include "CLIPersistentConnectionPool.h"

#include "CLIConfig.h"
#include "CLIConnectionServices.h"
#include "CLIMegaPort.h"
#include "DW.h"
#include "DWLog.h"
#include "DWNet.h"
#include "DWProxyConnector.h"

namespace {
const auto& CH = DWLogCh::CLI_PERSISTENT_CONNECTION_POOL;

// Relies on the order of the state values: CLOSING and everything numbered after it counts as
// broken. A new usable state must come before it.
bool _isBroken(const CLIMegaSocket& socket) {
    return socket.getState() >= CLIMegaSocket::CLOSING;
}

// Keeps connections of integrity sources apart from the others: key "k" becomes "k:true" or
// "k:false". Saving and looking up must both go through here, or nothing would be found.
std::string _httpMapKey(const std::string& key, bool integritySource) {
    return key + (integritySource ? ":true" : ":false");
}
}  // namespace

CLIPersistentConnectionPool::CLIPersistentConnectionPool(CLIConnectionServices* manager,
                                                         CLIConfig* configuration, DWClock clock)
    : m_manager(manager), m_configuration(configuration), m_clock(std::move(clock)) {
    // The manager is used until the end of the pool's life, since closing a parked Zuri connection
    // in the destructor calls it. It must outlive the pool.
    DW_ASSERT(CH, m_manager);
    DW_ASSERT(CH, m_configuration);
    // The member is tested, not the parameter, which has been moved from. An empty clock falls
    // back to the system's.
    if (!m_clock) m_clock = DWSystemClock();
}

// Each onClose takes the front entry out of its list, which is what ends these loops. An entry
// with a switch version is still offered to the manager here before it is closed.
CLIPersistentConnectionPool::~CLIPersistentConnectionPool() {
    while (!m_httpList.empty()) onClose(m_httpList.front()->second.get());
    while (!m_megaList.empty()) onClose(m_megaList.front()->second.get());
    while (!m_dwpList.empty()) onClose(m_dwpList.front()->second.get());
}

// ---- parking ----------------------------------------------------------------------------------

// A limit of 0 or less would leave nothing to evict once the kind is empty: such a pool parks
// nothing.
bool CLIPersistentConnectionPool::_makeRoom(List& list, int64_t limit,
                                            const std::string& kindText) {
    if (limit <= 0) {
        DW_LOG_INFO(CH, "Persistent " + kindText + " connection pool limit is " +
                            std::to_string(limit) + ", not saving.");
        return false;
    }
    // A loop, because the limit is read from the configuration at each save and may have dropped.
    // With 5 parked and a limit of 3, it closes three and leaves 2, so the new one brings the list
    // to exactly 3.
    while (static_cast<int64_t>(list.size()) >= limit) {
        DW_LOG_INFO(CH, "Persistent " + kindText + " connection pool limit hit, " +
                            std::to_string(list.size()) + " >= " + std::to_string(limit) +
                            ", removing least-recently used pconn.");
        onClose(list.front()->second.get());
    }
    return true;
}

void CLIPersistentConnectionPool::_insert(Map& map, List& list, const std::string& mapKey,
                                          std::unique_ptr<PconnPeer> peer) {
    // The pointer is taken before the entry moves into the map, which owns it from then on.
    PconnPeer* raw = peer.get();
    // Equal keys: the new entry goes after them, so the longest-parked stays first.
    raw->m_mapEntry = map.emplace(mapKey, std::move(peer));
    // The entry and its list node now point at each other through the map position, so _remove
    // needs no search. This depends on containers whose positions stay valid while other entries
    // come and go.
    raw->m_listEntry = list.insert(list.end(), raw->m_mapEntry);
}

// True means that the pool has taken over connector and socket and will delete and close them in
// onClose. False means that nothing was stored, and both stay with the caller.
bool CLIPersistentConnectionPool::saveHttp(const std::string& key, DWProxyConnector* connector,
                                           DWNetTcpSocket* socket, int32_t speed,
                                           bool integritySource) {
    if (m_configuration->test(CLIConfig::DisableHttpPconnPool)) {
        DW_LOG_INFO(CH,
                    "Persistent HTTP connection pool is disabled via the 'DisableHttpPconnPool' "
                    "parameter.");
        return false;
    }
    if (!connector) {
        DW_LOG_INFO(CH, "No connector for '" + key + "', not saving.");
        return false;
    }
    if (&connector->getState() != &DWProxyConnector::S_CONNECTED) {
        DW_LOG_INFO(CH, "Connector not connected for '" + key + "', not saving.");
        return false;
    }
    if (!socket) {
        DW_LOG_INFO(CH, "No socket for '" + key + "', not saving.");
        return false;
    }
    if (!DWNetTcpSocketIsAlive(socket)) {
        DW_LOG_INFO(CH, "Dead socket for '" + key + "', not saving.");
        return false;
    }
    // SSL sockets are turned away, so a socket that lookupHttp returns is a plain one.
    if (DWNetTcpSocketIsSsl(socket)) {
        DW_LOG_INFO(CH, "Socket for '" + key + "' is using SSL, not saving.");
        return false;
    }
    // A limit of 0 or less selects the default and does not switch the pool off;
    // DisableHttpPconnPool does that. With an HttpLimit of 4 the default is 8. With an HttpLimit
    // of 0 it is 0, and _makeRoom then refuses.
    int64_t limit = m_configuration->calc64(CLIConfig::HttpPconnPoolLimit);
    if (limit <= 0) {
        limit = 2 * m_configuration->calc64(CLIConfig::HttpLimit);
        DW_LOG_INFO(CH, "No 'HttpPconnPoolLimit' parameter specified, using default of '" +
                            std::to_string(limit) + "'");
    }
    // Room is made only after every check has passed, so a connection that can't be parked never
    // costs a parked one its place.
    if (!_makeRoom(m_httpList, limit, "HTTP")) return false;
    DWNetTcpSocketClearStats(socket);
    DW_LOG_INFO(CH, "Saving persistent HTTP connection for '" + key + "'");
    _insert(m_httpMap, m_httpList, _httpMapKey(key, integritySource),
            std::make_unique<PconnHttpPeer>(key, m_manager, this, speed, connector, socket));
    return true;
}

bool CLIPersistentConnectionPool::saveMega(const std::string& masterVersion, CLIMegaSocket* socket,
                                           int32_t speed, bool driftwing) {
    if (m_configuration->test(CLIConfig::DisableMegaPconnPool)) {
        DW_LOG_INFO(CH,
                    "Persistent Zuri connection pool is disabled via the 'DisableMegaPconnPool' "
                    "parameter.");
        return false;
    }
    if (!socket) {
        DW_LOG_INFO(CH, "No socket for '" + masterVersion + "', not saving.");
        return false;
    }
    if (_isBroken(*socket)) {
        DW_LOG_INFO(CH, "Connection for '" + masterVersion + "' broken, not saving.");
        return false;
    }
    // Unlike HTTP, this limit has no fallback: 0 or less means that no Zuri connection is parked.
    if (!_makeRoom(m_megaList, m_configuration->calc64(CLIConfig::MegaPconnPoolLimit), "Zuri"))
        return false;
    DW_LOG_INFO(CH, "Saving persistent Zuri connection for '" + masterVersion + "'");
    _insert(
        m_megaMap, m_megaList, masterVersion,
        std::make_unique<PconnMegaPeer>(masterVersion, m_manager, this, speed, socket, driftwing));
    return true;
}

bool CLIPersistentConnectionPool::saveDwp(const std::string& peerAddress,
                                          const std::string& masterVersion, DWNetTcpSocket* socket,
                                          int32_t speed) {
    // The master version is the key, so a later source finds any peer that serves that version.
    // The address is only stored with the entry, for lookupDwp to return and for a switch in
    // onClose.
    DW_ASSERT(CH, !masterVersion.empty());
    DW_ASSERT(CH, !peerAddress.empty());
    if (m_configuration->test(CLIConfig::DisableDwpPconnPool)) {
        DW_LOG_INFO(CH,
                    "Persistent DWP connection pool is disabled via the 'DisableDwpPconnPool' "
                    "parameter.");
        return false;
    }
    if (!socket) {
        DW_LOG_INFO(CH, "No socket for '" + masterVersion + "', not saving.");
        return false;
    }
    if (!DWNetTcpSocketIsAlive(socket)) {
        DW_LOG_INFO(CH, "Dead socket for '" + masterVersion + "', not saving.");
        return false;
    }
    if (!_makeRoom(m_dwpList, m_configuration->calc64(CLIConfig::DwpPconnPoolLimit), "DWP"))
        return false;
    DW_LOG_INFO(CH, "Saving persistent DWP connection for '" + masterVersion + "'");
    _insert(
        m_dwpMap, m_dwpList, masterVersion,
        std::make_unique<PconnDwpPeer>(masterVersion, m_manager, this, speed, socket, peerAddress));
    return true;
}

// ---- taking -----------------------------------------------------------------------------------

std::unique_ptr<DWProxyConnector> CLIPersistentConnectionPool::lookupHttp(const std::string& key,
                                                                          DWNetTcpSocket*& socket,
                                                                          int32_t& speed,
                                                                          bool integritySource) {
    // Cleared first, so that each early return leaves the caller with a null socket. The speed is
    // written only on success.
    socket = nullptr;
    if (m_configuration->test(CLIConfig::DisableHttpPconnPool)) {
        DW_LOG_INFO(
            CH, "Persistent connection pool is disabled via the 'DisableHttpPconnPool' parameter.");
        return nullptr;
    }
    auto it = m_httpMap.find(_httpMapKey(key, integritySource));
    if (it == m_httpMap.end()) {
        DW_LOG_INFO(CH, "No persistent HTTP connection found for '" + key + "'");
        return nullptr;
    }
    DW_LOG_INFO(CH, "Returning persistent HTTP connection for '" + key + "'");
    // The entry leaves the pool here and is destroyed when the method returns. Connector and
    // socket are handed on before that, so the entry's destructor must leave both open.
    std::unique_ptr<PconnPeer> peer = _remove(it->second.get());
    // The cast holds because only saveHttp inserts into this map.
    auto* http = static_cast<PconnHttpPeer*>(peer.get());
    DW_ASSERT(CH, http->m_connector);
    DW_ASSERT(CH, http->m_s);
    // Takes over the plain pointer that the entry held, so the connector passes to the caller. The
    // socket comes back beside it as a plain pointer that the caller must look after.
    std::unique_ptr<DWProxyConnector> connector(http->m_connector);
    socket = http->m_s;
    speed = http->m_speed;
    return connector;
}

CLIMegaSocket* CLIPersistentConnectionPool::lookupMega(const std::string& masterVersion,
                                                       int32_t& speed) {
    if (m_configuration->test(CLIConfig::DisableMegaPconnPool)) {
        DW_LOG_INFO(CH,
                    "Persistent Zuri connection pool is disabled via the 'DisableMegaPconnPool' "
                    "parameter.");
        return nullptr;
    }
    auto it = m_megaMap.find(masterVersion);
    if (it == m_megaMap.end()) {
        DW_LOG_INFO(CH, "No persistent Zuri connection found for '" + masterVersion + "'");
        return nullptr;
    }
    DW_LOG_INFO(CH, "Returning persistent Zuri connection for '" + masterVersion + "'");
    std::unique_ptr<PconnPeer> peer = _remove(it->second.get());
    speed = peer->m_speed;
    // The socket is detached from the entry before the entry is destroyed at the return; otherwise
    // its owner pointer would refer to a dead object.
    peer->getMegaSocket()->setOwner(nullptr);
    return peer->getMegaSocket();
}

std::pair<std::string, DWNetTcpSocket*> CLIPersistentConnectionPool::lookupDwp(
    const std::string& masterVersion, int32_t& speed) {
    if (m_configuration->test(CLIConfig::DisableDwpPconnPool)) {
        DW_LOG_INFO(CH,
                    "Persistent DWP connection pool is disabled via the 'DisableDwpPconnPool' "
                    "parameter.");
        return {std::string(), nullptr};
    }
    auto it = m_dwpMap.find(masterVersion);
    if (it == m_dwpMap.end()) {
        DW_LOG_INFO(CH, "No persistent DWP connection found for '" + masterVersion + "'");
        return {std::string(), nullptr};
    }
    auto* dwp = static_cast<PconnDwpPeer*>(it->second.get());
    // Checked before removal, so a busy connection stays parked and the caller gets an empty
    // address and a null socket, as if none were found.
    if (dwp->isBusy()) {
        DW_LOG_WARN(CH, "Persistent DWP connection for '" + masterVersion +
                            "' is busy now and can't be reused.");
        return {std::string(), nullptr};
    }
    DW_LOG_INFO(CH, "Returning persistent DWP connection for '" + masterVersion + "'");
    // After this the map position is no longer valid, but dwp still is, because peer keeps the
    // entry alive until the result has been built.
    std::unique_ptr<PconnPeer> peer = _remove(dwp);
    speed = dwp->m_speed;
    return {dwp->m_peerAddress, dwp->m_s};
}

// ---- removing ---------------------------------------------------------------------------------

CLIPersistentConnectionPool::Map& CLIPersistentConnectionPool::_mapOf(const PconnPeer& peer) {
    // The choice rests on the text of getKind, and anything but "HTTP" and "Zuri" counts as DWP.
    // Changing one of those texts, or adding a kind, needs a change here and in _listOf.
    const std::string kind = peer.getKind();
    return kind == "HTTP" ? m_httpMap : kind == "Zuri" ? m_megaMap : m_dwpMap;
}

// Must sort the kinds exactly as _mapOf does, or _remove would erase an entry's positions from
// containers they don't belong to.
CLIPersistentConnectionPool::List& CLIPersistentConnectionPool::_listOf(const PconnPeer& peer) {
    const std::string kind = peer.getKind();
    return kind == "HTTP" ? m_httpList : kind == "Zuri" ? m_megaList : m_dwpList;
}

std::unique_ptr<CLIPersistentConnectionPool::PconnPeer> CLIPersistentConnectionPool::_remove(
    PconnPeer* peer) {
    // Ownership is moved out first, because erasing the map entry would otherwise destroy the peer
    // while its positions are still being read. The list node goes before the map entry it refers
    // to. Afterwards both stored positions are dead, so an entry can be removed only once.
    std::unique_ptr<PconnPeer> owned = std::move(peer->m_mapEntry->second);
    _listOf(*peer).erase(peer->m_listEntry);
    _mapOf(*peer).erase(peer->m_mapEntry);
    return owned;
}

// The peer leaves the event set before a switch, so the new source's registration and user
// pointer are never undone by the pooled peer's destructor.
void CLIPersistentConnectionPool::onClose(PconnPeer* peer) {
    DW_ASSERT(CH, peer);
    DW_LOG_INFO(CH,
                "Removing " + peer->getKind() + " persistent connection for '" + peer->m_key + "'");
    // From here owned keeps the peer alive to the end of the method, while the pool no longer
    // lists it. A switch that calls back into the pool therefore can't find this connection again.
    std::unique_ptr<PconnPeer> owned = _remove(peer);
    if (auto* http = dynamic_cast<PconnHttpPeer*>(peer)) {
        DWProxyConnector* connector = http->m_connector;
        DWNetTcpSocket* socket = http->m_s;
        // The socket leaves the event set while it is still open; closing it first would leave a
        // dead socket registered.
        http->_unregister();
        delete connector;
        DWNetTcpSocketClose(socket);
    } else if (auto* mega = dynamic_cast<PconnMegaPeer*>(peer)) {
        mega->m_socket->setOwner(nullptr);
        // The manager is asked only when a switch version is set. If it accepts, the socket
        // belongs to the new source and must stay open; with no version or a refusal, it is closed
        // here.
        if (mega->m_switchVersion.empty() ||
            !m_manager->switchDriftwingSource(mega->m_switchVersion, mega->m_key, mega->m_socket))
            m_manager->closeMegaSocket(mega->m_socket);
    } else if (auto* dwp = dynamic_cast<PconnDwpPeer*>(peer)) {
        // The same choice as for Zuri, with the peer's address passed along so that the new source
        // knows whom it is connected to.
        dwp->_unregister();
        if (dwp->m_switchVersion.empty() ||
            !m_manager->switchDwpSource(dwp->m_switchVersion, dwp->m_peerAddress, dwp->m_key,
                                        dwp->m_s))
            DWNetTcpSocketClose(dwp->m_s);
    }
}

// ---- expiry -----------------------------------------------------------------------------------

int CLIPersistentConnectionPool::prune(List& list, int64_t maxIdleAgeSec) {
    int pruned = 0;
    while (!list.empty()) {
        PconnPeer* peer = list.front()->second.get();
        // An age equal to the limit counts as expired. With ages of 90, 60 and 20 seconds and a
        // limit of 60, the first two are closed and the loop stops at 20. A limit of 0 closes
        // everything parked.
        const int64_t age = peer->getIdleAge();
        // Parking order: every later connection is younger.
        if (age < maxIdleAgeSec) break;
        DW_LOG_INFO(CH, "Pruning expired " + peer->getKind() + " pconn for '" + peer->m_key +
                            "', idle age: " + std::to_string(age) +
                            "s, max idle age: " + std::to_string(maxIdleAgeSec) + "s");
        // Destroys the peer, so the log line above has to come first, and the next round reads the
        // front of the list afresh.
        onClose(peer);
        ++pruned;
    }
    return pruned;
}

int CLIPersistentConnectionPool::pruneExpired() {
    // Each kind has its own age limit, read anew on each call, so a changed setting takes effect
    // at the next pruning. The result is the number closed or switched over all three kinds.
    const int http =
        prune(m_httpList, m_configuration->calc64(CLIConfig::HttpPconnPoolMaxIdleAgeSec));
    const int mega =
        prune(m_megaList, m_configuration->calc64(CLIConfig::MegaPconnPoolMaxIdleAgeSec));
    const int dwp = prune(m_dwpList, m_configuration->calc64(CLIConfig::DwpPconnPoolMaxIdleAgeSec));
    if (http > 0 || mega > 0 || dwp > 0)
        DW_LOG_INFO(CH, "Pruned " + std::to_string(mega) + " Zuri, " + std::to_string(http) +
                            " HTTP, and " + std::to_string(dwp) +
                            " DWP idle persistent connections.");
    return http + mega + dwp;
}
