// Fakes for the download engine's tests, handed in through the object factory. Header-only and
// included by tests alone, so the agent can never link them (a test of the agent checks).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIDownloadManager_Source.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "CLIScheduler.h"

namespace CLIEngineTestFakes {

// A scheduler state to which every block is new (each is noted once), as for a download that
// receives each range once.
class AcceptingState : public CLIScheduler::SourceState {
public:
    using SourceState::SourceState;
    bool getRangeRequest(CLIScheduler::ByteRange&, bool, int32_t) override { return false; }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int32_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

    std::set<int32_t> accepted;

protected:
    bool _onRecvBlock(int32_t block) override { return accepted.insert(block).second; }
};

// A downloading source that does nothing by itself; a peer when told.
class TestSource : public CLIDownloadManager::Source {
public:
    using Source::Source;
    bool update(bool, bool) override { return false; }
    std::string getName() const override { return "test-source"; }
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return peer; }
    void stopDownloading() override {}
    bool peer = false;
};

// A Zuri connection that only records what it was asked to send.
class FakeMegaSocket : public CLIMegaSocket {
public:
    explicit FakeMegaSocket(std::string remote) {
        m_address = std::move(remote);
        m_state = ESTAB;
    }
    int queuedSend(const void* bytes, int length) override {
        if (static_cast<int>(sent.size()) >= S_SEND_QUEUE_SIZE) return -1;
        sent.emplace_back(static_cast<const char*>(bytes), length);
        return nextSequence++ & 0xffff;
    }

    State& state = m_state;
    CLIDownloadManager::Peer*& owner = m_owner;
    std::string& address = m_address;
    std::vector<std::string> sent;
    int nextSequence = 0;
};

// A Zuri port that asks for a fixed wait and lists the connections a test gives it.
class FakeMegaPort : public CLIMegaPort {
public:
    int64_t update() override {
        ++updates;
        return waitUsec;
    }
    void processPackets(std::set<CLIMegaSocket*>& received) override {
        received.insert(pendingData.begin(), pendingData.end());
        pendingData.clear();
    }
    void updateEventSet(DWNetEventSet*, bool) override {}
    std::vector<CLIMegaSocket*> getSockets() const override {
        std::vector<CLIMegaSocket*> list;
        for (const auto& socket : sockets) list.push_back(socket.get());
        return list;
    }
    void closeSocket(CLIMegaSocket* socket) override {
        for (auto it = sockets.begin(); it != sockets.end(); ++it) {
            if (it->get() == socket) {
                sockets.erase(it);
                return;
            }
        }
    }
    FakeMegaSocket* addSocket(const std::string& address) {
        sockets.push_back(std::make_unique<FakeMegaSocket>(address));
        return sockets.back().get();
    }

    int64_t waitUsec = 20000;
    int updates = 0;
    std::vector<std::unique_ptr<FakeMegaSocket>> sockets;
    std::set<CLIMegaSocket*> pendingData;
};

// The stand-ins, with a Zuri port of the test's own and a count of what was created.
class CLITestObjectFactory : public CLIDefaultObjectFactory {
public:
    using CLIDefaultObjectFactory::CLIDefaultObjectFactory;

    std::unique_ptr<CLISchedulerSeam> createScheduler(
        const CLISchedulerSeam::Params& params) override {
        ++schedulersCreated;
        lastSchedulerKind = params.kind;
        return CLIDefaultObjectFactory::createScheduler(params);
    }
    std::unique_ptr<CLIMegaPort> createMegaPort() override {
        return std::make_unique<FakeMegaPort>();
    }

    int schedulersCreated = 0;
    CLISchedulerSeam::Kind lastSchedulerKind = CLISchedulerSeam::Kind::Simple;
};

}  // namespace CLIEngineTestFakes
