// Zuri connections across real NATs: the lab of testsupport/netlab.py (namespaces, veth pairs,
// nftables routers). Each port opens its UDP socket inside a host namespace and keeps it there;
// the test drives the ports on the system clock. Needs root and nftables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "CLILabTestSupport.h"
#include "CLIMegaPort.h"
#include "DWNet.h"
#include "TestLog.h"

namespace {

// A port whose socket lives in the namespace `ns`.
std::unique_ptr<CLIMegaPort> portIn(const std::string& ns) {
    std::unique_ptr<CLIMegaPort> port;
    inNamespace(ns, [&] {
        port = std::make_unique<CLIMegaPort>();
        port->update();
    });
    return port;
}

std::string zuriAddress(const std::string& lanIp, const std::string& publicIp, int port) {
    const std::string p = std::to_string(port);
    return "(lan:udp:" + lanIp + ":" + p + ";rstrcone:udp:" + publicIp + ":" + p + ")";
}

int portNumber(const CLIMegaPort& port) {
    return DWGetPort(port.getLocalAddress());
}

// One pass of both ports, waiting up to 10 ms for datagrams.
void pass(CLIMegaPort& a, CLIMegaPort& b) {
    a.update();
    b.update();
    pollfd fds[2] = {{a.isOpen() ? a.getUdpPort()->socket : -1, POLLIN, 0},
                     {b.isOpen() ? b.getUdpPort()->socket : -1, POLLIN, 0}};
    ::poll(fds, 2, 10);
    std::set<CLIMegaSocket*> received;
    a.processPackets(received);
    b.processPackets(received);
}

bool passUntil(CLIMegaPort& a, CLIMegaPort& b, const std::function<bool()>& done,
               int64_t usec = 10'000'000) {
    const int64_t until = DWTime::getEpochTimeUsec() + usec;
    while (!done()) {
        if (DWTime::getEpochTimeUsec() > until) return false;
        pass(a, b);
    }
    return true;
}

bool established(CLIMegaSocket* a, CLIMegaSocket* b) {
    return a->getState() == CLIMegaSocket::ESTAB && b->getState() == CLIMegaSocket::ESTAB;
}

class CLIMegaLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root";
        if (std::system("command -v nft > /dev/null") != 0) GTEST_SKIP() << "no nftables";
        DWTestLog::captureAll("*,INFO+");
    }
    void TearDown() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }

    // Two hosts, each behind its own port-restricted NAT, with their public addresses known
    // (as the STUN client would have learned them).
    struct Pair {
        std::unique_ptr<CLIMegaPort> a, b;
        CLIMegaSocket* sa = nullptr;
        CLIMegaSocket* sb = nullptr;
    };
    Pair connectAcross(const Lab& lab, int natB, int indexB, int token) {
        Pair p;
        p.a = portIn(lab.host(0, 0));
        p.b = portIn(lab.host(natB, indexB));
        if (!p.a || !p.b || !p.a->isOpen() || !p.b->isOpen()) return p;
        const int pa = portNumber(*p.a), pb = portNumber(*p.b);
        p.a->setExternalAddress(Lab::publicIp(0) + ":" + std::to_string(pa));
        p.b->setExternalAddress(Lab::publicIp(natB) + ":" + std::to_string(pb));
        p.sa =
            p.a->openSocket(zuriAddress(Lab::hostIp(natB, indexB), Lab::publicIp(natB), pb), token);
        p.sb = p.b->openSocket(zuriAddress(Lab::hostIp(0, 0), Lab::publicIp(0), pa), token);
        return p;
    }
};

TEST_F(CLIMegaLabTest, AsRootTwoRestrictedNatsReachEstab) {
    Lab lab(R"({"nats": [{"kind": "restricted"}, {"kind": "restricted"}]})");
    ASSERT_TRUE(lab.ok) << lab.output;
    Pair p = connectAcross(lab, 1, 0, 4242);
    ASSERT_TRUE(p.sa && p.sb);
    EXPECT_TRUE(passUntil(*p.a, *p.b, [&] { return established(p.sa, p.sb); }));
    // Each side's route is the other's public address.
    EXPECT_EQ(Lab::publicIp(1) + ":" + std::to_string(portNumber(*p.b)), p.sa->getRouteHost());
    EXPECT_EQ(Lab::publicIp(0) + ":" + std::to_string(portNumber(*p.a)), p.sb->getRouteHost());
    const std::string payload = "over two NATs";
    ASSERT_NE(-1, p.sa->queuedSend(payload.data(), static_cast<int>(payload.size())));
    std::string got;
    int seqNum = 0;
    EXPECT_TRUE(passUntil(*p.a, *p.b, [&] { return p.sb->recv(got, seqNum); }));
    EXPECT_EQ(payload, got);
}

// Behind one NAT the public route needs a hairpin the router does not make: the local
// address answers, and its route is taken.
TEST_F(CLIMegaLabTest, AsRootTwoBehindOneNatTakeTheLocalRoute) {
    Lab lab(R"({"nats": [{"kind": "restricted", "hosts": 2}]})");
    ASSERT_TRUE(lab.ok) << lab.output;
    Pair p = connectAcross(lab, 0, 1, 4343);
    ASSERT_TRUE(p.sa && p.sb);
    EXPECT_TRUE(passUntil(*p.a, *p.b, [&] { return established(p.sa, p.sb); }));
    EXPECT_EQ(Lab::hostIp(0, 1) + ":" + std::to_string(portNumber(*p.b)), p.sa->getRouteHost());
    EXPECT_EQ(Lab::hostIp(0, 0) + ":" + std::to_string(portNumber(*p.a)), p.sb->getRouteHost());
}

// What crosses the public side of the first router, as tshark reads it there.
TEST_F(CLIMegaLabTest, AsRootTheWireSeenByTshark) {
    if (std::system("command -v tshark > /dev/null") != 0) GTEST_SKIP() << "no tshark";
    Lab lab(R"({"nats": [{"kind": "restricted"}, {"kind": "restricted"}]})");
    ASSERT_TRUE(lab.ok) << lab.output;
    // One line per datagram, written as it is seen: source, destination, payload in hex.
    const std::string capture = "/tmp/" + lab.tag + ".tshark.txt";
    const std::string pid =
        shell("sh -c 'ip netns exec " + lab.internet() + " tshark -l -i " + lab.uplink(0) +
              " -f udp -T fields -e ip.src -e ip.dst -e udp.payload > " + capture +
              " 2>/dev/null & echo $!'");
    const pid_t tshark = static_cast<pid_t>(std::stol(pid));
    const auto captured = [&] {
        std::ifstream in(capture);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Ready once a probe sent across the link shows.
    const int64_t until = DWTime::getEpochTimeUsec() + 30'000'000;
    while (captured().find("70726f6265") == std::string::npos && DWTime::getEpochTimeUsec() < until)
        shell("ip netns exec " + lab.internet() +
              " python3 -c \"import socket; "
              "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'probe', ('" +
              Lab::publicIp(0) + "', 9))\"; sleep 0.2");
    ASSERT_NE(std::string::npos, captured().find("70726f6265")) << captured();

    Pair p = connectAcross(lab, 1, 0, 4444);
    ASSERT_TRUE(p.sa && p.sb);
    ASSERT_TRUE(passUntil(*p.a, *p.b, [&] { return established(p.sa, p.sb); }));
    // Three DATA packets, acknowledged one by one; then three in blast mode, not acknowledged.
    for (int i = 0; i < 3; ++i) ASSERT_NE(-1, p.sa->queuedSend("ack me", 6));
    std::string got;
    int seqNum = 0;
    int delivered = 0;
    ASSERT_TRUE(passUntil(*p.a, *p.b, [&] {
        while (p.sb->recv(got, seqNum)) ++delivered;
        return delivered == 3 && p.sa->getStats().packetsAcknowledged == 3;
    }));
    p.sb->m_blastMode = true;
    p.sa->m_blastMode = true;
    for (int i = 0; i < 3; ++i) ASSERT_NE(-1, p.sa->queuedSend("blast!", 6));
    ASSERT_TRUE(passUntil(*p.a, *p.b, [&] {
        while (p.sb->recv(got, seqNum)) ++delivered;
        return delivered == 6;
    }));
    // Idle: a keepalive after a second.
    const int64_t idle = DWTime::getEpochTimeUsec();
    passUntil(*p.a, *p.b, [&] { return DWTime::getEpochTimeUsec() - idle > 1'300'000; });
    p.a->closeSocket(p.sa);
    ASSERT_TRUE(passUntil(*p.a, *p.b, [&] { return p.a->getSockets().empty(); }));
    // tshark writes a line a datagram, a little later: wait for the FINACK's.
    const int64_t settle = DWTime::getEpochTimeUsec() + 5'000'000;
    while (captured().find("\t0507") == std::string::npos && DWTime::getEpochTimeUsec() < settle)
        ::usleep(50'000);
    ::usleep(300'000);
    ::kill(tshark, SIGINT);
    int status = 0;
    ::waitpid(tshark, &status, 0);

    const std::string text = captured();
    std::istringstream lines(text);
    std::string line;
    const std::string ourPublic = Lab::publicIp(0), theirPublic = Lab::publicIp(1);
    int holePunches = 0, dataFromUs = 0, keepalives = 0, fins = 0, finacks = 0;
    std::vector<std::string> dataSeqNums, ackSeqNums;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string src, dst, hex;
        fields >> src >> dst >> hex;
        std::string clean;
        for (char c : hex)
            if (c != ':') clean += c;
        if (clean.size() < 8 || clean.compare(0, 2, "05") != 0) continue;
        const std::string type = clean.substr(2, 2);
        const bool fromUs = src == ourPublic && dst == theirPublic;
        const bool toUs = src == theirPublic && dst == ourPublic;
        if (fromUs && clean == "0503ffff0000")
            ++holePunches;
        else if (fromUs && type == "03" && clean.size() == 12)
            ++keepalives;
        else if (fromUs && type == "03") {
            ++dataFromUs;
            dataSeqNums.push_back(clean.substr(8, 4));
        }
        if (toUs && type == "04") ackSeqNums.push_back(clean.substr(8, 4));
        if (fromUs && type == "06") ++fins;
        if (toUs && type == "07") ++finacks;
    }
    EXPECT_EQ(1, holePunches) << text;
    EXPECT_EQ(6, dataFromUs) << text;
    // Of the DATA packets only the first three (before blast mode) were acknowledged, once each.
    ASSERT_EQ(6u, dataSeqNums.size());
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(i < 3 ? 1 : 0, std::count(ackSeqNums.begin(), ackSeqNums.end(), dataSeqNums[i]))
            << text;
    EXPECT_GE(keepalives, 1) << text;
    EXPECT_GE(fins, 1) << text;
    EXPECT_EQ(fins, finacks) << text;
    std::remove(capture.c_str());
}

}  // namespace
