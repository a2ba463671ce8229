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

// natType with publicIp as the STUN client publishes them; "fw:udp" has no public address.
std::string zuriAddress(const std::string& lanIp, const std::string& publicIp, int port,
                        const std::string& natType = "rstrcone:udp") {
    const std::string p = std::to_string(port);
    const std::string nat = natType == "fw:udp" ? "0.0.0.0:0" : publicIp + ":" + p;
    return "(lan:udp:" + lanIp + ":" + p + ";" + natType + ":" + nat + ")";
}

int portNumber(const CLIMegaPort& port) {
    return DWGetPort(port.getLocalAddress());
}

// One pass of every port, waiting up to 10 ms for datagrams.
void passAll(const std::vector<CLIMegaPort*>& ports) {
    std::vector<pollfd> fds;
    for (CLIMegaPort* port : ports) {
        port->update();
        fds.push_back({port->isOpen() ? port->getUdpPort()->socket : -1, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 10);
    std::set<CLIMegaSocket*> received;
    for (CLIMegaPort* port : ports) port->processPackets(received);
}

void pass(CLIMegaPort& a, CLIMegaPort& b) {
    passAll({&a, &b});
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
        return connectBetween(lab, {0, 0, "rstrcone:udp"}, {natB, indexB, "rstrcone:udp"}, token);
    }
    // A host of the lab and the NAT type its STUN client would have published.
    struct End {
        int nat = 0;
        int index = 0;
        std::string natType;
    };
    Pair connectBetween(const Lab& lab, const End& ea, const End& eb, int token) {
        Pair p;
        p.a = portIn(lab.host(ea.nat, ea.index));
        p.b = portIn(lab.host(eb.nat, eb.index));
        if (!p.a || !p.b || !p.a->isOpen() || !p.b->isOpen()) return p;
        const int pa = portNumber(*p.a), pb = portNumber(*p.b);
        p.a->setExternalAddress(Lab::publicIp(ea.nat) + ":" + std::to_string(pa));
        p.b->setExternalAddress(Lab::publicIp(eb.nat) + ":" + std::to_string(pb));
        p.sa = p.a->openSocket(
            zuriAddress(Lab::hostIp(eb.nat, eb.index), Lab::publicIp(eb.nat), pb, eb.natType),
            token);
        p.sb = p.b->openSocket(
            zuriAddress(Lab::hostIp(ea.nat, ea.index), Lab::publicIp(ea.nat), pa, ea.natType),
            token);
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

// Pairs across the lab's other NAT kinds, all at once. A full-cone NAT forwards whatever
// reaches its public port, so its host hears the peer's SYN from wherever the peer's NAT really
// maps it and answers there: it connects with a port-restricted and with a symmetric NAT. A
// symmetric NAT maps each destination to another port, so the address it published is not the
// one a port-restricted peer must answer, and neither side hears the other. Behind the
// firewalled NAT nothing from outside arrives: its host stays in SYN_SENT while a full-cone
// peer has heard its SYN.
TEST_F(CLIMegaLabTest, AsRootOtherNatKinds) {
    Lab lab(R"({"nats": [{"kind": "fullcone"}, {"kind": "restricted"}, {"kind": "symmetric"},
                         {"kind": "firewalled"}]})");
    ASSERT_TRUE(lab.ok) << lab.output;
    const End fullcone{0, 0, "fullstatic:udp"}, restricted{1, 0, "rstrstatic:udp"},
        symmetric{2, 0, "symmetric:udp"}, firewalled{3, 0, "fw:udp"};
    struct Case {
        const char* name;
        End a, b;
        CLIMegaSocket::State stateA, stateB;
    } cases[] = {
        {"fullcone-restricted", fullcone, restricted, CLIMegaSocket::ESTAB, CLIMegaSocket::ESTAB},
        {"fullcone-symmetric", fullcone, symmetric, CLIMegaSocket::ESTAB, CLIMegaSocket::ESTAB},
        {"restricted-symmetric", restricted, symmetric, CLIMegaSocket::SYN_SENT,
         CLIMegaSocket::SYN_SENT},
        {"fullcone-firewalled", fullcone, firewalled, CLIMegaSocket::SYN_RCVD,
         CLIMegaSocket::SYN_SENT},
        {"restricted-firewalled", restricted, firewalled, CLIMegaSocket::SYN_SENT,
         CLIMegaSocket::SYN_SENT},
    };
    std::vector<Pair> pairs;
    std::vector<CLIMegaPort*> ports;
    for (const Case& c : cases) {
        pairs.push_back(connectBetween(lab, c.a, c.b, 5000 + static_cast<int>(pairs.size())));
        ASSERT_TRUE(pairs.back().sa && pairs.back().sb) << c.name;
        ports.push_back(pairs.back().a.get());
        ports.push_back(pairs.back().b.get());
    }
    // The pairs that can connect do within 15 s; the others have had at least 3 s (six SYNs
    // each way) by then.
    const int64_t start = DWTime::getEpochTimeUsec();
    const auto settled = [&] {
        for (size_t i = 0; i < pairs.size(); ++i)
            if (cases[i].stateA == CLIMegaSocket::ESTAB && !established(pairs[i].sa, pairs[i].sb))
                return false;
        return DWTime::getEpochTimeUsec() - start > 3'000'000;
    };
    while (!settled() && DWTime::getEpochTimeUsec() - start < 15'000'000) passAll(ports);
    for (size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_STREQ(CLIMegaSocket::stateName(cases[i].stateA),
                     pairs[i].sa->getStateName().c_str());
        EXPECT_STREQ(CLIMegaSocket::stateName(cases[i].stateB),
                     pairs[i].sb->getStateName().c_str());
    }
    // The full-cone side answers the symmetric NAT's real mapping, which is not the published
    // port; the symmetric side's route is the published full-cone address.
    const Pair& viaSymmetric = pairs[1];
    const std::string published =
        Lab::publicIp(symmetric.nat) + ":" + std::to_string(portNumber(*viaSymmetric.b));
    EXPECT_EQ(Lab::publicIp(symmetric.nat), DWGetIP(viaSymmetric.sa->getRouteHost()));
    EXPECT_EQ(viaSymmetric.sa->getRouteHost(), viaSymmetric.sa->getNatHost());
    EXPECT_NE(published, viaSymmetric.sa->getRouteHost());
    EXPECT_EQ(Lab::publicIp(fullcone.nat) + ":" + std::to_string(portNumber(*viaSymmetric.a)),
              viaSymmetric.sb->getRouteHost());
    // Data flows both ways across the two that connected.
    for (size_t i : {0, 1}) {
        SCOPED_TRACE(cases[i].name);
        Pair& p = pairs[i];
        ASSERT_NE(-1, p.sa->queuedSend("to b", 4));
        ASSERT_NE(-1, p.sb->queuedSend("to a", 4));
        std::string atA, atB, got;
        int seqNum = 0;
        EXPECT_TRUE(passUntil(*p.a, *p.b, [&] {
            if (p.sa->recv(got, seqNum)) atA = got;
            if (p.sb->recv(got, seqNum)) atB = got;
            return !atA.empty() && !atB.empty();
        }));
        EXPECT_EQ("to a", atA);
        EXPECT_EQ("to b", atB);
    }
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
