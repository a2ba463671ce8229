// An inbound connection on the DWP port before its first message has been understood. It
// gathers bytes until one whole message head is there, acts on it once and asks to go:
//
//   accepted -> waiting (readable armed, a whole head within 5 s of the acceptance, 64 KiB at
//               most)
//            -> first message:
//                 ...STUN_CLI_FIREWALLPING  the node's reachability probe: status queued, closed
//                 ...CLI_CLI_CONNECT        a share request: to acceptCONNECT
//                 ...AUTH_STATUS            a help connection: to acceptHELPCONNECT
//                 anything else             AUTH_STATUS with the reason, closed
//
// A request handed on leaves this object's hands whatever the manager decides: a refused socket
// comes back only to be answered and queued for closing. Bytes that came behind the head (a
// GETDATA sent with its CONNECT) go back to the socket for its next owner. The socket is never
// closed here, only queued (closeTcpSocket), so later events of the same wait never name freed
// memory.
//
// Manager thread only; the manager owns the object (its unauthenticated list) and deletes it
// after the update that answers true.
#pragma once

#include <cstddef>
#include <string>

#include "CLIDownloadManager.h"
#include "CLIDownloadManager_Peer.h"
#include "DWData.h"
#include "DWTime.h"

class CLIDownloadManager::UnauthenticatedPeer : public CLIDownloadManager::Peer {
public:
    // Counted from the acceptance, not from the last bytes: a byte now and then must not hold a
    // place that real peers and the node's probe need.
    static constexpr int64_t S_HEAD_DEADLINE_USEC = 5000000;
    static constexpr int S_MAX_RECV_PER_UPDATE = 32768;
    // Held at most while no head is complete.
    static constexpr size_t S_MAX_BUFFER = 65536;

    // Takes the accepted socket and registers it with the manager (which must succeed).
    UnauthenticatedPeer(CLISharedData* sharedData, CLIGlobalData* globalData,
                        CLIDownloadManager* manager, DWNetTcpSocket* socket);
    // A socket still held is told why it goes (CLI_CLI_DISCONNECT) and queued for closing.
    ~UnauthenticatedPeer() override;

    // The readiness bits are not used: it reads what there is. True: delete me.
    bool update(bool readable, bool writable) override;
    // Bytes received and not yet parsed.
    size_t getBufferedBytes() const { return _recvBuffer.size(); }

private:
    // Gives up the entry and the socket; notify sends the destruction notice first.
    void _close(bool notify);
    // The socket leaves this object for the manager's decision: entry removed, data cleared.
    DWNetTcpSocket* _handOver();
    // Sends the answer and queues the socket for closing with it.
    void _answerAndClose(DWNetTcpSocket* socket, std::string answer);
    // The handshake table (CLIDownloadManager_Unauthenticated.cpp): what a peer's first message
    // may ask, by its method; anything else goes to _onOther.
    struct HandshakeRow;
    static const HandshakeRow S_HANDSHAKE_ROWS[];
    void _onFirewallPing(const DWData& message);
    void _onConnect(const DWData& message);
    void _onHelpConnect(const DWData& message);
    void _onOther(const DWData& message);

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIDownloadManager* _manager;
    DWNetTcpSocket* _s;
    DWNetEventSetEntry* _entry = nullptr;
    std::string _recvBuffer;
    // Where the search for the empty line resumes on the growing buffer.
    DWData::ParseState _parseState;
    DWTimer _timeoutTimer;
    // Read once: the socket's text is needed after it was handed on.
    std::string _remoteHost;
};
