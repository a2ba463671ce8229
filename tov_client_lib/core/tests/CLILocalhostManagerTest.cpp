#include "CLILocalhostManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DWNet.h"
#include "TestSupport.h"

// The local server's request type is not in this build; the hand-over only moves pointers.
class CLICacheRequest {
public:
    explicit CLICacheRequest(int id) : id(id) {}
    int id;
};

namespace {

class CLILocalhostManagerTest : public ::testing::Test {
protected:
    CLILocalhostManagerTest()
        : m_config("", false),
          m_shared(DWTest::makeTempDir("localhost"), "data.dat", &m_config),
          m_global(m_config),
          m_manager(&m_shared, &m_global, nullptr, &m_config, nullptr, nullptr, nullptr, nullptr,
                    "") {}

    CLIConfig m_config;
    CLISharedData m_shared;
    CLIGlobalData m_global;
    CLILocalhostManager m_manager;
};

TEST_F(CLILocalhostManagerTest, CacheRequestsComeOutFirstInFirstOut) {
    EXPECT_EQ(nullptr, m_manager.popCacheRequest());
    for (int id = 1; id <= 3; ++id)
        m_manager.pushCacheRequest(std::make_shared<CLICacheRequest>(id));
    for (int id = 1; id <= 3; ++id) {
        std::shared_ptr<CLICacheRequest> request = m_manager.popCacheRequest();
        ASSERT_NE(nullptr, request);
        EXPECT_EQ(id, request->id);
    }
    EXPECT_EQ(nullptr, m_manager.popCacheRequest());
}

// Two download-side threads return sockets at once: none is lost, each thread's sockets keep
// their order and their flags.
TEST_F(CLILocalhostManagerTest, ReturnedSocketsKeepOrderAndFlagsAcrossThreads) {
    constexpr int kPerThread = 500;
    std::vector<DWNetTcpSocket> sockets(2 * kPerThread);
    auto giveBack = [&](int first) {
        for (int i = first; i < first + kPerThread; ++i)
            m_manager.transferTcpSocket(&sockets[i], i % 3 == 0);
    };
    std::thread a(giveBack, 0);
    std::thread b(giveBack, kPerThread);
    a.join();
    b.join();
    m_manager.transferTcpSocket(nullptr, true);  // nothing to give back

    const auto returned = m_manager.takeReturnedSockets();
    ASSERT_EQ(sockets.size(), returned.size());
    long last[2] = {-1, -1};
    for (const auto& entry : returned) {
        const long index = entry.socket - sockets.data();
        ASSERT_GE(index, 0);
        ASSERT_LT(index, static_cast<long>(sockets.size()));
        EXPECT_EQ(index % 3 == 0, entry.keepAlive);
        long& previous = last[index / kPerThread];
        EXPECT_GT(index, previous);
        previous = index;
    }
    EXPECT_TRUE(m_manager.takeReturnedSockets().empty());
}

// Only a socket given back while none waits asks for a wake-up: the local interface takes every
// waiting socket at once when it wakes.
TEST_F(CLILocalhostManagerTest, OnlyTheFirstWaitingSocketAsksForAWakeUp) {
    DWNetTcpSocket sockets[3];
    EXPECT_TRUE(m_manager.transferTcpSocket(&sockets[0], true));
    EXPECT_FALSE(m_manager.transferTcpSocket(&sockets[1], false));
    EXPECT_EQ(2u, m_manager.takeReturnedSockets().size());
    EXPECT_FALSE(m_manager.transferTcpSocket(nullptr, true));
    EXPECT_TRUE(m_manager.transferTcpSocket(&sockets[2], true));
    EXPECT_EQ(1u, m_manager.takeReturnedSockets().size());
}

// While wake-ups are held (one pass of the local server) the first request that finds the queue
// empty owes the wake-up and the others add nothing; the release tells it once. Requests pushed
// while others still wait owe nothing: the wake-up for those covers them.
TEST_F(CLILocalhostManagerTest, HeldWakeUpsAreOwedOncePerPass) {
    EXPECT_FALSE(m_manager.releaseWakeUps());
    m_manager.holdWakeUps();
    for (int id = 1; id <= 3; ++id)
        m_manager.pushCacheRequest(std::make_shared<CLICacheRequest>(id));
    EXPECT_TRUE(m_manager.releaseWakeUps());
    EXPECT_FALSE(m_manager.releaseWakeUps());
    m_manager.holdWakeUps();
    m_manager.pushCacheRequest(std::make_shared<CLICacheRequest>(4));
    EXPECT_FALSE(m_manager.releaseWakeUps());
    for (int id = 1; id <= 4; ++id) EXPECT_EQ(id, m_manager.popCacheRequest()->id);
    m_manager.holdWakeUps();
    m_manager.pushCacheRequest(std::make_shared<CLICacheRequest>(5));
    EXPECT_TRUE(m_manager.releaseWakeUps());
    EXPECT_EQ(5, m_manager.popCacheRequest()->id);
    // Not held: nothing is owed (the push wakes at once, here without a running thread).
    m_manager.pushCacheRequest(std::make_shared<CLICacheRequest>(6));
    EXPECT_FALSE(m_manager.releaseWakeUps());
}

}  // namespace
