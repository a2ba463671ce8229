// The system monitor on the real machine, against the Debian tools over the same interval:
// mpstat (processor), vmstat (swap) and nstat (UDP, TCP). Runs alone (label "live"): other
// programs' load would land between the readings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DWClock.h"
#include "DWSystemMonitor.h"
#include "TestSupport.h"

namespace {

std::map<std::string, double> nstatCounters() {
    std::map<std::string, double> counters;
    std::istringstream in(DWTest::runAndCapture({"nstat", "-azs"}));
    // "#kernel", then one "Name value rate" line per counter.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        double value;
        if (fields >> name >> value) counters[name] = value;
    }
    return counters;
}

// The value of a column of the last line of a tool's table (mpstat's "Average:" line, vmstat's
// second sample), the head line found by a text it holds.
double column(const std::string& output, const std::string& head, const std::string& name) {
    std::istringstream in(output);
    std::string line, headLine, lastLine;
    while (std::getline(in, line)) {
        if (line.find(head) != std::string::npos && headLine.empty()) headLine = line;
        if (!line.empty()) lastLine = line;
    }
    std::istringstream heads(headLine), values(lastLine);
    std::vector<std::string> names, fields;
    for (std::string w; heads >> w;) names.push_back(w);
    for (std::string w; values >> w;) fields.push_back(w);
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != name) continue;
        return i < fields.size() ? std::stod(fields[i]) : NAN;
    }
    return NAN;
}

// Datagrams to a port nobody listens on: counted as sent and as "no port".
void sendToClosedPort(int count) {
    const uint16_t port = DWTest::freeUdpPort();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i)
        sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    close(fd);
}

class SystemMonitorLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 12-hour clock would add a column to mpstat's head.
        setenv("LC_ALL", "C", 1);
        for (const char* tool : {"nstat", "mpstat", "vmstat"})
            if (!DWTest::haveProgram(tool)) GTEST_SKIP() << "no " << tool;
    }

    // One interval: the monitor's two samples around the tools' own one-second runs.
    void compareOverOneInterval() {
        DWSystemMonitor monitor("", DWSystemClock(), "6", 0);
        const std::string dir = DWTest::makeTempDir("live");
        DWTest::ChildProcess mpstat, vmstat;
        const std::map<std::string, double> before = nstatCounters();
        const auto start = std::chrono::steady_clock::now();
        monitor.update();
        ASSERT_TRUE(mpstat.start({"mpstat", "1", "1"}, dir + "/mpstat.txt"));
        ASSERT_TRUE(vmstat.start({"vmstat", "1", "2"}, dir + "/vmstat.txt"));
        sendToClosedPort(300);
        EXPECT_EQ(mpstat.wait(), 0);
        EXPECT_EQ(vmstat.wait(), 0);
        monitor.update();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::map<std::string, double> after = nstatCounters();
        const std::string digest = monitor.toString();
        SCOPED_TRACE(digest);

        const std::string mp = DWTest::readFile(dir + "/mpstat.txt");
        const double busy = 100.0 - column(mp, "%idle", "%idle") - column(mp, "%idle", "%iowait");
        EXPECT_NEAR(monitor.getCpuUtil(), busy, 10.0) << mp;

        const std::string vm = DWTest::readFile(dir + "/vmstat.txt");
        const double pageKiB = static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
        int64_t in = 0, out = 0;
        EXPECT_TRUE(monitor.getSwapCount(in, out));
        EXPECT_NEAR(static_cast<double>(in), column(vm, " si ", "si") / pageKiB, 5.0) << vm;
        EXPECT_NEAR(static_cast<double>(out), column(vm, " so ", "so") / pageKiB, 5.0) << vm;

        int64_t udp[4], tcp[4];
        EXPECT_TRUE(monitor.getUdpCount(udp[0], udp[1], udp[2], udp[3]));
        EXPECT_TRUE(monitor.getTcpCount(tcp[0], tcp[1], tcp[2], tcp[3]));
        struct {
            const char* name;
            int64_t ours;
            bool total;
        } counters[] = {
            {"UdpInDatagrams", udp[0], false}, {"UdpOutDatagrams", udp[1], false},
            {"UdpNoPorts", udp[2], false},     {"UdpInErrors", udp[3], true},
            {"TcpInSegs", tcp[0], false},      {"TcpOutSegs", tcp[1], false},
            {"TcpRetransSegs", tcp[2], false}, {"TcpAttemptFails", tcp[3], true},
        };
        for (const auto& c : counters) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(after.count(c.name));
            const double theirs =
                c.total ? after.at(c.name) : (after.at(c.name) - before.at(c.name)) / seconds;
            // nstat reads a moment before and after the monitor: room for that moment's traffic.
            EXPECT_NEAR(static_cast<double>(c.ours), theirs, 20.0 + 0.15 * theirs);
        }
        EXPECT_GE(udp[2], 200);  // the datagrams sent above
    }
};

TEST_F(SystemMonitorLiveTest, AgreesWithTheSystemTools) {
    compareOverOneInterval();
}

TEST_F(SystemMonitorLiveTest, AgreesUnderProcessorLoad) {
    if (!DWTest::haveProgram("stress-ng")) GTEST_SKIP() << "no stress-ng";
    DWTest::ChildProcess stress;
    ASSERT_TRUE(stress.start({"stress-ng", "--cpu", "2", "--timeout", "5s", "--quiet"}));
    usleep(300000);  // its workers running
    compareOverOneInterval();
    stress.stop();
}

}  // namespace
