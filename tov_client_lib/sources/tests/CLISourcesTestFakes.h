// Fakes for the tests of the pool and the TCP sources: the download manager's side over a real
// event set, a Zuri connection with a receive queue, and loopback TCP pairs.
#pragma once

#include <unistd.h>

#include <deque>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "CLIConnectionServices.h"
#include "CLIDownloadManager_Peer.h"
#include "CLIMegaPort.h"
#include "DWNet.h"

namespace CLISourcesTestFakes {

class FakeConnectionServices : public CLIConnectionServices {
public:
    FakeConnectionServices() : eventSet(DWNetEventSetOpen()) {}
    ~FakeConnectionServices() override {
        for (DWNetTcpSocket* socket : switchedSockets) DWNetTcpSocketClose(socket);
        DWNetEventSetClose(eventSet);
    }

    DWNetEventSetEntry* addTCPSocketEntry(DWNetTcpSocket* socket) override {
        ++entries;
        return DWNetEventSetAddTCPSocketEntry(eventSet, socket);
    }
    void removeTCPSocketEntry(DWNetEventSetEntry* entry) override {
        --entries;
        DWNetEventSetRemoveEntry(eventSet, entry);
    }
    void closeTcpSocket(DWNetTcpSocket* socket, const std::string& farewell) override {
        farewells.push_back(farewell);
        std::string text = farewell;
        DWNetTcpSocketSendString(socket, text);
        DWNetTcpSocketClose(socket);
    }
    void closeMegaSocket(CLIMegaSocket* socket) override { closedMega.push_back(socket); }
    bool validateSourceSwitch(const std::string& version, bool isDriftwing,
                              const std::string& masterVersion) override {
        validated.push_back(version + (isDriftwing ? "/driftwing/" : "/dwp/") + masterVersion);
        return acceptSwitch;
    }
    bool switchDriftwingSource(const std::string& version, const std::string&,
                               CLIMegaSocket*) override {
        switched.push_back(version);
        return switchSucceeds;
    }
    bool switchDwpSource(const std::string& version, const std::string& peerAddress,
                         const std::string&, DWNetTcpSocket* socket) override {
        switched.push_back(version + "@" + peerAddress);
        if (switchSucceeds) switchedSockets.push_back(socket);
        return switchSucceeds;
    }
    int32_t sendDriftwingSWITCH(CLIMegaSocket*, const std::string& version, int kind) override {
        driftwingSwitches.emplace_back(version, kind);
        return 0;
    }
    bool sendVeveduStopForVersion(const std::string& version, CLIMegaSocket*,
                                  int chunkToken) override {
        veveduStops.emplace_back(version, chunkToken);
        return true;
    }

    // One wait of the event set; each ready socket's Peer (its user pointer) gets update.
    // The count of peers that asked to be destroyed (pooled peers are gone by then).
    int pump(int64_t timeoutUsec, std::vector<CLIDownloadManager::Peer*>* finished = nullptr) {
        std::list<DWNetEvent> events;
        DWNetEventSetWait(eventSet, timeoutUsec, events);
        int done = 0;
        for (const DWNetEvent& event : events) {
            if (event.type != 0) continue;
            auto* peer = static_cast<CLIDownloadManager::Peer*>(DWNetTcpSocketGetData(event.tcpS));
            if (!peer) continue;
            if (peer->update((event.flags & 1) != 0, (event.flags & 2) != 0)) {
                ++done;
                if (finished) finished->push_back(peer);
            }
        }
        return done;
    }

    DWNetEventSet* eventSet;
    int entries = 0;
    bool acceptSwitch = false;
    bool switchSucceeds = true;
    std::vector<std::string> farewells;
    std::vector<CLIMegaSocket*> closedMega;
    std::vector<std::string> validated;
    std::vector<std::string> switched;
    std::vector<DWNetTcpSocket*> switchedSockets;
    std::vector<std::pair<std::string, int>> driftwingSwitches;
    std::vector<std::pair<std::string, int>> veveduStops;
};

// A Zuri connection whose received payloads a test queues.
class FakeMegaSocket : public CLIMegaSocket {
public:
    FakeMegaSocket() {
        m_address = "127.0.0.1:7000";
        m_state = ESTAB;
    }
    int queuedSend(const void*, int) override { return 0; }
    bool recv(std::string& payload, int& sequence) override {
        if (received.empty()) return false;
        payload = received.front();
        received.pop_front();
        sequence = 0;
        return true;
    }
    bool takeFeedback(std::vector<SendFeedback>& records) override {
        ++feedbackTaken;
        records.clear();
        return false;
    }

    State& state = m_state;
    CLIDownloadManager::Peer*& owner = m_owner;
    std::deque<std::string> received;
    int feedbackTaken = 0;
};

// A connected loopback pair (client side first); both null when it could not be made.
inline std::pair<DWNetTcpSocket*, DWNetTcpSocket*> makeTcpPair() {
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
    if (!port) return {nullptr, nullptr};
    DWNetTcpSocket* client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
    DWNetTcpSocket* server = nullptr;
    int want = -1;
    for (int i = 0; client && i < 10000 && (!server || want != 0); ++i) {
        if (!server) server = DWNetTcpPortAccept(port);
        DWNetTcpSocketOpenContinue(client, &want);
        if (!server || want != 0) usleep(200);
    }
    DWNetTcpPortClose(port);
    if (!client || !server) {
        if (client) DWNetTcpSocketClose(client);
        if (server) DWNetTcpSocketClose(server);
        return {nullptr, nullptr};
    }
    return {client, server};
}

}  // namespace CLISourcesTestFakes
