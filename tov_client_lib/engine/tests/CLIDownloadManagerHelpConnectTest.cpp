// The control node's help-connect requests posted to the manager's queue: which
// requests are refused and with what line, how the file is found (by customer
// id and content hash, or by its version), and the outbound peer a valid one
// makes (fake sources of the scripted factory).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIManagerFixture.h"
#include "CLIScriptedSource.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using Record = boost::shared_ptr<CLIFileAttributes>;
// A user id of 32 lower-case hexadecimal digits. The validation test shows that the same digits in
// upper case are refused.
const std::string USER = "0123456789abcdef0123456789abcdef";
const std::string HASH = "00112233445566778899aabbccddeeff00112233";
// HASH in capitals. It must be accepted and lead to the same record, so hashes are compared
// without regard to case.
const std::string UPPER = "00112233445566778899AABBCCDDEEFF00112233";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Keeps one COMPLETE record of customer 7 whose file really lies on disk, so that an unchanged
// request from request() or megaRequest() is accepted. Each test then spoils one thing, in the
// request, the record or the global data, and looks at two results: the log line and the sources
// the factory was asked to build. No connection is made.
class HelpConnectTest : public CLIManagerFixture<CLIScriptedSourceFactory> {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        setConnected();
        config.setBool(CLIConfig::enablemega.toString(), true);
        makeManager();
        // Mega requests need a port to go out from; the fake one takes its place without opening a
        // socket.
        peer->setMegaPort(std::make_unique<CLIEngineTestFakes::FakeMegaPort>());
        record = Record(new CLIFileAttributes(&global, &config, &shared, nullptr));
        record->setString(FA::S_URL, "http://127.0.0.1/f.bin");
        record->setInt64(FA::S_CID, 7);
        record->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
        record->setString(FA::S_HASH, HASH);
        // The second way to find the file: a request by version names this text instead of the
        // content hash.
        record->setString(FA::S_INTEGRITY_VERSION, "ver1");
        record->setInt64(FA::S_SIZE, 4096);
        record->setInt64(FA::S_PROGRESS, 4096);
        const std::string path = DWTest::makeTempDir("helpconnect") + "/f.bin";
        // 4096 bytes, equal to both the size and the progress in the record, so the file is whole
        // and there is something to share.
        DWTest::writeFile(path, std::string(4096, 'x'));
        record->setString(FA::S_PATH, path);
        files.add(record->getKey(), record);
    }
    void TearDown() override {
        printLogIfFailed();
        // The open downloads own their sources and go first, so that no source outlives the fake
        // port.
        peer->clearFiles();
        peer->setMegaPort(nullptr);
    }
    static DWData request(const std::string& address = "1.2.3.4:5(lan:dwp:10.0.0.1:7000)") {
        DWData message("DWP/1.0 CN_CLI_HELPCONNECT");
        message.setInt("CustomerId", 7);
        message.setHeader("Hash", HASH);
        message.setHeader("User", USER);
        message.setHeader("Address", address);
        return message;
    }
    // Differs from the TCP request in that it carries a token and no user, and its address speaks
    // of udp.
    static DWData megaRequest(const std::string& token,
                              const std::string& address = "1.2.3.4:5(lan:udp:10.0.0.1:6000)") {
        DWData message("DWP/1.0 CN_CLI_MEGAHELPCONNECT");
        message.setInt("CustomerId", 7);
        message.setHeader("Hash", HASH);
        message.setHeader("Address", address);
        message.setHeader("Token", token);
        return message;
    }
    // The sources made by the request, and the open download dropped again.
    std::vector<std::string> handle(const DWData& message) {
        // Cleared before, so the result holds the sources of this request only. Dropping the
        // download afterwards makes the next request start without an open file and without what
        // such a file remembers about earlier peers.
        factory.built.clear();
        peer->dispatch(message);
        peer->clearFiles();
        return factory.built;
    }
    Record record;
};

TEST_F(HelpConnectTest, ValidationOfTheRequest) {
    // Each row replaces a single header of a valid request, so a refusal can have only one cause.
    // The ids 1073741824, which is 2^30, and 1073741825 are the two sides of the limit. An address
    // without parentheses yields no port at all and is reported as port '0'.
    struct Case {
        const char* name;
        const char* header;
        std::string value;
        const char* logged;  // empty: accepted
    } cases[] = {
        {"largest cid", "CustomerId", "1073741824", ""},
        {"cid too large", "CustomerId", "1073741825",
         "Received CN_CLI_HELPCONNECT with invalid CID '1073741825', ignoring: "
         "DWP/1.0 "
         "CN_CLI_HELPCONNECT\r\n"},
        {"cid 0", "CustomerId", "0",
         "Received CN_CLI_HELPCONNECT with invalid CID '0', ignoring: "},
        {"upper-case hash", "Hash", UPPER, ""},
        {"short hash", "Hash", "abc", "with invalid hash 'abc', ignoring: "},
        {"upper-case user", "User", "0123456789ABCDEF0123456789abcdef",
         "Received CN_CLI_HELPCONNECT with invalid user "
         "'0123456789ABCDEF0123456789abcdef', "
         "ignoring."},
        {"empty user", "User", "", "with invalid user '', ignoring."},
        {"no parentheses", "Address", "10.0.0.1:7000",
         "Received CN_CLI_HELPCONNECT with invalid port '0', ignoring: "},
        {"leading zero", "Address", "1.2.3.4:5(lan:dwp:01.2.3.4:7000)",
         "Received CN_CLI_HELPCONNECT with invalid IP '01.2.3.4', ignoring: "},
        {"plain ip", "Address", "1.2.3.4:5(lan:dwp:1.2.3.4:7000)", ""},
        {"loopback", "Address", "1.2.3.4:5(lan:dwp:127.0.0.1:7000)",
         "Received CN_CLI_HELPCONNECT to refused address '127.0.0.1:7000' (loopback address), "
         "ignoring."},
        {"metadata address", "Address", "1.2.3.4:5(lan:dwp:169.254.169.254:80)",
         "to refused address '169.254.169.254:80' (link-local address)"},
        {"unspecified", "Address", "1.2.3.4:5(lan:dwp:0.0.0.0:7000)", "(unspecified address)"},
        {"own port", "Address", "1.2.3.4:5(lan:dwp:10.0.0.9:9421)",
         "to refused address '10.0.0.9:9421' (the agent's own port)"},
    };
    global.setString(CLIGlobalData::ipAddress, "10.0.0.9");
    global.setInt64(CLIGlobalData::proxyPort, 9421);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        // Each refusal in an interval of its own: a node's refused requests are limited lines.
        clock.advance(DWLogLimiter::S_DEFAULT_INTERVAL_USEC);
        DWData message = request();
        message.setHeader(c.header, c.value);
        const std::vector<std::string> built = handle(message);
        if (*c.logged) {
            EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
            EXPECT_TRUE(built.empty());
        } else {
            ASSERT_EQ(1u, built.size());
            // A position of 0 means that the description starts with this text. The port is left
            // open because the rows use different hosts.
            EXPECT_EQ(0u, built[0].find("DWP " + USER + "(TCP4:"));
        }
    }
}

TEST_F(HelpConnectTest, AValidRequestMakesAnUploadingSourceForThePeer) {
    const std::vector<std::string> built = handle(request());
    ASSERT_EQ(1u, built.size());
    // A socket of 0 and upload=1 mark a connection still to be made, on which this side sends.
    EXPECT_EQ(0u, built[0].find("DWP " + USER + "(TCP4:10.0.0.1:7000) socket=0 upload=1"));
    EXPECT_EQ(1u, DWTestLog::countLogged("Successfully processed CN_CLI_HELPCONNECT for "
                                         "'http://127.0.0.1/f.bin' from '" +
                                         USER + "(TCP4:10.0.0.1:7000)'."));

    // By version, without a customer id.
    DWData byVersion("DWP/1.0 CN_CLI_HELPCONNECT");
    // In this mode the "Hash" header is read as a version, so "ver1" matches the record's
    // integrity version and no customer id is needed.
    byVersion.setInt("NoDwmdMode", 1);
    byVersion.setHeader("Hash", "ver1");
    byVersion.setHeader("User", USER);
    byVersion.setHeader("Address", "1.2.3.4:5(lan:dwp:10.0.0.1:7000)");
    EXPECT_EQ(1u, handle(byVersion).size());
    // When present, "FragmentId" takes precedence over "Hash": the refusal names 'other', although
    // "Hash" still holds the valid "ver1".
    byVersion.setHeader("FragmentId", "other");
    EXPECT_TRUE(handle(byVersion).empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("Received CN_CLI_HELPCONNECT for version 'other', for "
                                         "which we have no CLIFileAttributes, ignoring."));
}

// A node on loopback (development) may name loopback peers; any node only "maxSources" new
// connections of one file in 10 s, over TCP and Zuri together.
TEST_F(HelpConnectTest, LoopbackTargetsOfALocalNodeAndTheRateOfNewConnections) {
    // With the node itself on loopback, loopback targets are let through. The agent's own ports
    // stay refused even so: 9421 for TCP and 50002 for the mega request.
    global.setString(CLIGlobalData::cnIpAddress, "127.0.0.1");
    global.setInt64(CLIGlobalData::proxyPort, 9421);
    global.setString(CLIGlobalData::localhostManagerSignalHost, "127.0.0.1:50002");
    // Two new connections per file in 10 s. The requests accepted just below do not use them up
    // for the later part, because handle() drops the download after each one and the count goes
    // with it.
    global.setInt64(CLIGlobalData::maxSources, 2);
    EXPECT_EQ(1u, handle(request("1.2.3.4:5(lan:dwp:127.0.0.1:7000)")).size());
    EXPECT_TRUE(handle(request("1.2.3.4:5(lan:dwp:127.0.0.1:9421)")).empty());
    EXPECT_EQ(1u, handle(megaRequest("1", "1.2.3.4:5(lan:udp:127.0.0.1:6000)")).size());
    EXPECT_TRUE(handle(megaRequest("1", "1.2.3.4:5(lan:udp:127.0.0.1:50002)")).empty());
    EXPECT_EQ(2u, DWTestLog::countLogged("(the agent's own port), ignoring."));

    const auto from = [&](char last) {
        DWData message = request();
        // Replaces the last of the 32 digits, so that each request comes from a different, still
        // valid user.
        message.setHeader("User", USER.substr(0, 31) + last);
        return message;
    };
    factory.built.clear();
    // Dispatched directly, not through handle(), so that the file stays open and its count adds
    // up: '1' and '2' are accepted, '3' is one too many.
    for (const char last : {'1', '2', '3'}) peer->dispatch(from(last));
    EXPECT_EQ(2u, factory.built.size());
    EXPECT_EQ(1u, DWTestLog::countLogged("Received CN_CLI_HELPCONNECT for 'http://127.0.0.1/f.bin' "
                                         "beyond its new peer connections in 10 s, ignoring."));
    clock.advance(10000000);
    peer->dispatch(from('4'));
    // The 10 s have passed, so '4' is accepted and makes 3 sources in all. It also takes the first
    // of the two places in the new interval.
    EXPECT_EQ(3u, factory.built.size());
    // The first host takes the second place, which brings the total to 4, and the other is
    // refused: TCP and mega requests draw on the same count.
    for (const char* host : {"10.0.0.1", "10.0.0.2"})
        peer->dispatch(megaRequest("1", std::string("1.2.3.4:5(lan:udp:") + host + ":6000)"));
    EXPECT_EQ(4u, factory.built.size());
    EXPECT_EQ(1u, DWTestLog::countLogged("Received CN_CLI_MEGAHELPCONNECT for "
                                         "'http://127.0.0.1/f.bin' beyond its new peer "
                                         "connections in 10 s, ignoring."));
    clock.advance(10000000);
    // The request just refused succeeds once another 10 s have passed, so a refusal is not
    // remembered against the peer.
    peer->dispatch(megaRequest("1", "1.2.3.4:5(lan:udp:10.0.0.2:6000)"));
    EXPECT_EQ(5u, factory.built.size());
}

TEST_F(HelpConnectTest, AFileThatMayNotUploadNowRefusesAValidRequest) {
    struct Case {
        const char* name;
        const char* logged;
    } cases[] = {
        {"ratio", "but our peer UL/DL ratio is currently exceeded."},
        {"dontshare", "but 'dontshare' is set."},
        {"paused", "but uploads are paused per the user."},
        {"nothing yet", "but we don't have anything to share, ignoring: "},
        {"no licence", "but 'uploads paused by user', ignoring."},
        {"simple mode", "but 'we don't have a file with "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        const std::string name = c.name;
        // Each setting is written for every row, either to its blocking value or back to its
        // harmless one, so that no row inherits the obstacle of the one before.
        record->setInt64(FA::S_PEERRATIO, name == "ratio" ? 1 : 0);
        // With a ratio of 1, having sent 4096 bytes of a 4096-byte file already reaches the limit.
        record->setInt64(FA::S_PEERSENT, name == "ratio" ? 4096 : 0);
        record->setBool(FA::S_DONTSHARE, name == "dontshare");
        // -1 counts as paused and 0 as not paused.
        global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime,
                        name == "paused" ? -1 : 0);
        record->setString(FA::S_STATUS,
                          (name == "nothing yet" ? FS::S_PAUSED : FS::S_COMPLETE).toString());
        global.setBool(CLIGlobalData::eulaAccepted, name != "no licence");
        record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, name == "simple mode");
        EXPECT_TRUE(handle(request()).empty());
        EXPECT_TRUE(handle(megaRequest("1")).empty());
        // Two lines, one for each kind of request: both must pass the same checks on the file and
        // give the same reason.
        EXPECT_EQ(2u, DWTestLog::countLogged(c.logged));
    }
}

TEST_F(HelpConnectTest, MegaRequestsCheckTheirTokenAddressAndTheDriftwingCount) {
    // The token has to fit in 16 bits: 0 and 65535 are the ends of the range, 65536 and -1 lie
    // just outside it.
    struct Case {
        const char* token;
        bool accepted;
    } cases[] = {{"0", true}, {"65535", true}, {"65536", false}, {"-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        DWTestLog::clearCaptured();
        EXPECT_EQ(c.accepted ? 1u : 0u, handle(megaRequest(c.token)).size());
        if (!c.accepted) {
            EXPECT_EQ(1u, DWTestLog::countLogged(std::string("Received CN_CLI_MEGAHELPCONNECT with "
                                                             "invalid token '") +
                                                 c.token + "', ignoring: "));
        }
    }
    // Without the part in parentheses the whole address is refused here, whereas the TCP request
    // complains about the port.
    EXPECT_TRUE(handle(megaRequest("1", "1.2.3.4:5")).empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("with invalid address '1.2.3.4:5', ignoring: "));

    // Both hosts of the address are sent datagrams.
    global.setString(CLIGlobalData::megaAddress,
                     "g(lan:udp:10.0.0.9:41000;rstrcone:udp:198.51.100.7:41001)");
    struct Target {
        const char* hosts;
        const char* why;  // empty: accepted
    } targets[] = {
        {"10.0.0.1:6000;fw:udp:0.0.0.0:0", ""},
        {"10.0.0.1:6000;fullcone:udp:198.51.100.8:6000", ""},
        {"127.0.0.1:6000", "loopback address"},
        {"10.0.0.1:6000;fullcone:udp:169.254.169.254:53", "link-local address"},
        {"0.0.0.0:6000;fw:udp:0.0.0.0:0", "unspecified address"},
        {"224.0.0.251:5353", "multicast address"},
        {"10.0.0.9:41000", "the agent's own port"},
        {"10.0.0.1:6000;rstrcone:udp:198.51.100.7:41001", "the agent's own port"},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.hosts);
        DWTestLog::clearCaptured();
        // The rows hold only what follows "lan:udp:", so the first host needs no prefix of its own
        // and a second one brings its type along.
        const std::string address = std::string("1.2.3.4:5(lan:udp:") + t.hosts + ")";
        const std::vector<std::string> built = handle(megaRequest("1", address));
        EXPECT_EQ(*t.why ? 0u : 1u, built.size());
        if (*t.why) {
            EXPECT_EQ(
                1u, DWTestLog::countLogged("Received CN_CLI_MEGAHELPCONNECT to refused address '" +
                                           address + "' (" + t.why + "), ignoring."));
        }
    }

    // One below the limit of 160, so there is room for exactly one more source. The next step sets
    // the count to the limit directly, without relying on the source just built to raise it.
    global.setInt64(CLIGlobalData::currentDriftwingSources, 159);
    EXPECT_EQ(1u, handle(megaRequest("1")).size());
    global.setInt64(CLIGlobalData::currentDriftwingSources, 160);
    EXPECT_TRUE(handle(megaRequest("1")).empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("Already have max number of Driftwing "
                                         "sources: 160 max: 160. Ignoring."));
}

}  // namespace
