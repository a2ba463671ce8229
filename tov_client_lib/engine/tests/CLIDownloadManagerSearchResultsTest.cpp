// Search results and peer requests: which download a control-node result reaches, the format
// checks of the first generation's SEARCHRESULT, the late-result store on the test clock, what
// one download makes of a result's addresses (fake peer sources through the scripted factory),
// and the inbound CONNECT and HELPCONNECT hand-over over loopback sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIDownloadManagerTestPeer.h"
#include "CLIDownloadManager_File.h"
#include "CLIEngineTestFakes.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIHashBlockBlame.h"
#include "CLIManagerFixture.h"
#include "CLIScriptedSource.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWFileState.h"
#include "DWNet.h"
#include "TestLog.h"
#include "TestSupport.h"

using File = CLIDownloadManager::File;

class CLIDownloadManagerFileTestPeer {
public:
    explicit CLIDownloadManagerFileTestPeer(File& file) : f(file) {}
    void setSearchCount(int32_t count) { f._searchCount = count; }
    int32_t searchCount() const { return f._searchCount; }
    void setSimpleMode(bool on) { f._simpleDownloadMode = on; }
    // A scheduler over the record's size, one hash block for the whole file.
    void scheduler() {
        f.m_hashBlockSize = f.getRecord()->calc64(DWFileAttributes::S_SIZE);
        f.createContigutron();
    }
    size_t dwpSources() const { return f._dwpSourceList.size(); }
    // The peer so named wrote into a hash block that then failed.
    void charge(const std::string& name) {
        f._blame = std::make_unique<CLIHashBlockBlame>(1024);
        f._blame->written(0, 1, "x", name);
        std::vector<std::string> charged;
        f._chargeHashBlockFailure(0, charged);
    }

private:
    File& f;
};

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using Record = boost::shared_ptr<CLIFileAttributes>;
using FilePeer = CLIDownloadManagerFileTestPeer;
const int64_t MS = 1000;
const std::string GUID = "0123456789abcdef0123456789abcdef";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

class SearchResultsTest : public CLIManagerFixture<CLIScriptedSourceFactory> {
protected:
    void SetUp() override {
        DWTestLog::captureAll("*,TRACE+");
        global.setString(CLIGlobalData::installPath, "/tmp/x/Debug/app");
        global.setBool(CLIGlobalData::connectedToCn, true);
        global.setInt64(CLIGlobalData::dwpPort, 9500);
        // A development node on loopback: its peers are on loopback too.
        global.setString(CLIGlobalData::cnIpAddress, "127.0.0.1");
        makeManager({.brain = &brain});
    }
    void TearDown() override {
        printLogIfFailed();
        peer->clearFiles();
        if (started) peer->shutdown();
        peer->setMegaPort(nullptr);
        manager.reset();
        for (DWNetTcpSocket* socket : sockets) DWNetTcpSocketClose(socket);
    }
    Record record(const std::string& name, const FS& state, bool newMechanism = true) {
        auto r = Record(new CLIFileAttributes(&global, &config, &shared, nullptr));
        r->setString(FA::S_URL, "http://127.0.0.1/" + name + ".bin");
        r->setInt64(FA::S_CID, newMechanism ? 0 : 5);
        r->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, newMechanism);
        r->setString(FA::S_STATUS, state.toString());
        r->setInt64(FA::S_SIZE, 4096);
        r->setString(FA::S_PATH, DWTest::makeTempDir("results") + "/" + name + ".bin");
        files.add(r->getKey(), r);
        return r;
    }
    Record fragment(const std::string& name, const FS& state, const std::string& version,
                    const std::string& masterVersion) {
        Record r = record(name, state);
        r->setString(FA::S_INTEGRITY_VERSION, version);
        r->setString(FA::S_INTEGRITY_MASTER_VERSION, masterVersion);
        r->setString(FA::S_INTEGRITY_SIGNATURE, "sig");
        return r;
    }
    // An open download of the record with its scheduler, in the manager's map.
    File& open(const Record& r) {
        auto made = std::make_unique<File>(&config, &shared, &global, manager.get(), r);
        File& file = *made;
        FilePeer(file).scheduler();
        peer->addFile(std::move(made));
        return file;
    }
    // A fake Zuri port the dispatch keeps open.
    void withMegaPort() {
        config.setBool(CLIConfig::enablemega.toString(), true);
        peer->setMegaPort(std::make_unique<CLIEngineTestFakes::FakeMegaPort>());
    }
    void startManager() {
        peer->startup();
        started = true;
    }
    static DWData result(const std::string& version, const std::string& masterVersion,
                         const std::string& addresses, const std::string& tokens) {
        DWData message("DWP/1.0 CN_CLI_SEARCHRESULT2");
        message.setHeader("FileId", version);
        message.setHeader("FileSubId", masterVersion);
        message.setHeader("AddressList", addresses);
        message.setHeader("TokenList", tokens);
        message.setInt("Zuri", 1);
        return message;
    }
    static std::string udp(int n) {
        return GUID + "(lan:udp:10.0.0." + std::to_string(n) + ":5000)";
    }
    std::vector<std::string> built() {
        std::vector<std::string> lines;
        lines.swap(factory.built);
        return lines;
    }
    // The server side of a connected loopback pair, and the client side in client.
    DWNetTcpSocket* connectedSocket(DWNetTcpSocket*& client) {
        DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:0");
        EXPECT_NE(nullptr, port);
        client = DWNetTcpSocketOpen(nullptr, DWNetTcpPortGetLocalHost(port));
        DWNetTcpSocket* server = nullptr;
        int want = -1;
        for (int i = 0; client && i < 10000 && (!server || want != 0); ++i) {
            if (!server) server = DWNetTcpPortAccept(port);
            DWNetTcpSocketOpenContinue(client, &want);
            if (!server || want != 0) usleep(200);
        }
        DWNetTcpPortClose(port);
        if (client) sockets.push_back(client);
        EXPECT_NE(nullptr, server);
        return server;
    }
    // What the peer end received until the agent closed its side.
    static std::string receivedUntilClosed(DWNetTcpSocket* client) {
        std::string got;
        for (int i = 0; i < 20000 && DWNetTcpSocketIsAlive(client); ++i) {
            if (DWNetTcpSocketRecvAppend(client, got, 65536) <= 0) usleep(200);
        }
        return got;
    }

    // Outlived by the fixture's manager: TearDown drops the manager first.
    CLIBrain brain{&shared, &global, &config, nullptr, &files, nullptr};
    bool started = false;
    std::vector<DWNetTcpSocket*> sockets;
};

// ---- routing -------------------------------------------------------------------------------

TEST_F(SearchResultsTest, AResultForACompleteVersionReachesTheDownloadingFileOfItsMasterVersion) {
    withMegaPort();
    fragment("done", FS::S_COMPLETE, "v1", "mv");
    File& other = open(fragment("other", FS::S_DOWNLOADING, "v2", "mv"));
    peer->dispatch(result("v1", "mv", udp(1), "7"));
    // The master-version flag reaches the Driftwing source as its reuse flag.
    EXPECT_EQ(std::vector<std::string>{"Driftwing " + udp(1) +
                                       " token=7 connection=0 reuse=1 "
                                       "speed=0"},
              built());
    EXPECT_EQ(1u, other.getAllSources().size());

    // Its own open download takes a result for its version, without the flag.
    peer->dispatch(result("v2", "mv", udp(2), "8"));
    EXPECT_EQ(std::vector<std::string>{"Driftwing " + udp(2) +
                                       " token=8 connection=0 reuse=0 "
                                       "speed=0"},
              built());
}

TEST_F(SearchResultsTest, AResultWithoutVersionIsDroppedWithoutTryingTheMasterVersion) {
    withMegaPort();
    open(fragment("other", FS::S_DOWNLOADING, "v2", "mv"));
    peer->dispatch(result("", "mv", udp(1), "7"));
    EXPECT_EQ(1u, DWTestLog::countLogged("No version found in response, ignoring"));
    EXPECT_TRUE(built().empty());
    EXPECT_EQ(0u, peer->lateCount());
}

TEST_F(SearchResultsTest, AnUnmatchedResultIsStoredUnlessDisabledOrEmpty) {
    peer->dispatch(result("v9", "mv", udp(1), "7"));
    EXPECT_EQ(1u, peer->lateCount());
    EXPECT_EQ(1u, DWTestLog::countLogged("Stored late search result for master version 'mv'"));

    peer->dispatch(result("v9", "mv2", "", ""));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Not storing late search result for master version 'mv2' because it is "
                      "empty."));
    config.setBool(CLIConfig::DisableStoredLateSearchResults.toString(), true);
    peer->dispatch(result("v9", "mv3", udp(1), "7"));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Not trying to store late search result for master version 'mv3'."));
    config.setBool(CLIConfig::DisableLateSearchResult.toString(), true);
    peer->dispatch(result("v9", "mv4", udp(1), "7"));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Not trying to use late search result for master version 'mv4'."));
    EXPECT_EQ(1u, peer->lateCount());
}

TEST_F(SearchResultsTest, OfTwoDownloadingFilesOfOneMasterVersionTheFirstInKeyOrderGetsIt) {
    withMegaPort();
    // Inserted in the other order: the hash map's order must not decide.
    File& second = open(fragment("b", FS::S_DOWNLOADING, "vb", "mv"));
    File& first = open(fragment("a", FS::S_DISCONNECTED, "va", "mv"));
    peer->dispatch(result("none", "mv", udp(1), "7"));
    EXPECT_EQ(1u, first.getAllSources().size());
    EXPECT_TRUE(second.getAllSources().empty());
}

// ---- SEARCHRESULT of the first generation ---------------------------------------------------

TEST_F(SearchResultsTest, FirstGenerationFormatChecks) {
    const std::string hash(40, 'A');
    struct Case {
        const char* cid;
        std::string hash;
        const char* size;
        const char* logged;  // a refusal, or the record lookup that follows the checks
    } cases[] = {
        {"0", "", "", "CID '0' out of range, ignoring."},
        {"5", hash, "1", "but no CLIFileAttributes, ignoring."},
        {"5", hash, "0", "with valid MetadataHash, but invalid file size '0', ignoring."},
        {"5", "12345", "1", "with invalid MetadataHash '12345'"},
        {"5", "", "-1", "but no CLIFileAttributes, ignoring."},
        {"5", "", "0", "but no CLIFileAttributes, ignoring."},
        {"5", "", "5", "with valid file size but missing MetadataHash, ignoring."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cid) + " '" + c.hash + "' " + c.size);
        DWTestLog::clearCaptured();
        DWData message("DWP/1.0 SEARCHRESULT");
        message.setHeader("Url", "http://127.0.0.1/missing.bin");
        message.setHeader("CustomerID", c.cid);
        message.setHeader("MetadataHash", c.hash);
        message.setHeader("FileSize", c.size);
        peer->dispatch(message);
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        EXPECT_EQ(1u, DWTestLog::countLogged("Received SEARCHRESULT for"));
    }
}

TEST_F(SearchResultsTest, StartTimeIsTakenEvenInSearchBlackout) {
    Record r = record("old", FS::S_DOWNLOADING, false);
    r->setBool(FA::S_SEARCH_BLACKOUT, true);
    struct Case {
        const char* text;
        double stored;
        size_t warned;
    } cases[] = {{"12.5", 12.5, 0}, {"abc", 0.0, 1}, {"\"7\"", 0.0, 1}, {"{}", 0.0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DWTestLog::clearCaptured();
        r->getData()->setDouble(FA::S_START_TIME.getName(), 99.0);
        DWData message("DWP/1.0 SEARCHRESULT");
        message.setHeader("Url", r->getString(FA::S_URL));
        message.setInt("CustomerID", 5);
        message.setHeader("StartTime", c.text);
        peer->dispatch(message);
        EXPECT_DOUBLE_EQ(c.stored, r->getData()->getDouble(FA::S_START_TIME.getName()));
        EXPECT_EQ(c.warned, DWTestLog::countLogged("Couldn't deserialize StartTime as a double."));
        EXPECT_EQ(1u, DWTestLog::countLogged("in search blackout."));
        EXPECT_EQ(0u, peer->fileCount());
    }
}

TEST_F(SearchResultsTest, InvalidDomainMarksTheRecordForDeletion) {
    Record r = record("old", FS::S_DOWNLOADING, false);
    DWData message("DWP/1.0 SEARCHRESULT");
    message.setHeader("Url", r->getString(FA::S_URL));
    message.setInt("CustomerID", 5);
    message.setInt("InvalidDomain", 1);
    peer->dispatch(message);
    EXPECT_TRUE(r->test(FA::S_DELETE));
    EXPECT_EQ(0u, peer->fileCount());
}

// ---- late results --------------------------------------------------------------------------

TEST_F(SearchResultsTest, ALateResultLivesForItsTimeoutOnTheClock) {
    peer->storeLate(result("v", "mv", udp(1), "1"));
    clock.advance(2500 * MS);
    EXPECT_EQ(1u, peer->lookupLate("mv").size());
    clock.advance(1);
    EXPECT_TRUE(peer->lookupLate("mv").empty());
    // A lookup alone removes nothing; the next cleanup drops the expired entry.
    EXPECT_EQ(1u, peer->lateCount());
    peer->cleanupLate("");
    EXPECT_EQ(0u, peer->lateCount());

    // Timeout 0: live only at its own instant.
    config.setInt64(CLIConfig::StoredLateSearchResultTimeoutMsec.toString(), 0);
    peer->storeLate(result("v", "mv", udp(1), "1"));
    EXPECT_EQ(1u, peer->lookupLate("mv").size());
    clock.advance(1);
    EXPECT_TRUE(peer->lookupLate("mv").empty());
}

TEST_F(SearchResultsTest, StoredResultsComeBackInOrderAndTheSearchDeliversEachOnce) {
    withMegaPort();
    peer->storeLate(result("x", "mv", udp(1), "1"));
    peer->storeLate(result("y", "mv", udp(2), "2"));
    peer->storeLate(result("z", "other", udp(3), "3"));
    const std::vector<DWData> found = peer->lookupLate("mv");
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(udp(1), found[0].getHeader("AddressList"));
    EXPECT_EQ(udp(2), found[1].getHeader("AddressList"));

    Record r = fragment("f", FS::S_DOWNLOADING, "v", "mv");
    File& file = open(r);
    manager->sendSearch(4, "", false, r);
    EXPECT_EQ(
        (std::vector<std::string>{"Driftwing " + udp(1) + " token=1 connection=0 reuse=1 speed=0",
                                  "Driftwing " + udp(2) + " token=2 connection=0 reuse=1 speed=0"}),
        built());
    EXPECT_EQ(2u, file.getAllSources().size());
    EXPECT_EQ(1u, peer->lateCount());  // the other master version's
    manager->sendSearch(4, "", false, r);
    EXPECT_TRUE(built().empty());
}

// ---- one download's results -----------------------------------------------------------------

TEST_F(SearchResultsTest, AFailedIntegrityCheckDeclaresTheSearchEmpty) {
    File& file = open(fragment("f", FS::S_DOWNLOADING, "v", "mv"));
    EXPECT_FALSE(file.noPeersAvailable());
    DWData message = result("v", "mv", udp(1), "1");
    message.setInt("IntegrityCheckFailed", 1);
    file.processSearchResultV2(message, false);
    EXPECT_TRUE(file.noPeersAvailable());
    EXPECT_EQ(1, FilePeer(file).searchCount());
}

TEST_F(SearchResultsTest, AddressesBecomeSourcesOnce) {
    withMegaPort();
    File& file = open(fragment("f", FS::S_DOWNLOADING, "v", "mv"));
    file.processSearchResultV2(result("v", "mv", udp(1) + ", " + udp(2) + ", " + udp(3), "1, 2"),
                               false);
    EXPECT_EQ(1u, DWTestLog::countLogged("Address list size '3' != token list size '2'."));
    EXPECT_TRUE(built().empty());

    const std::string dwp = GUID + "(lan:dwp:127.0.0.1:7000)";
    file.processSearchResultV2(result("v", "mv", dwp, "0"), false);
    const std::vector<std::string> lines = built();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("DWP " + GUID + "(TCP4:127.0.0.1:7000) socket=0 upload=0"));
    file.processSearchResultV2(result("v", "mv", dwp, "0"), false);
    EXPECT_TRUE(built().empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("Skipping DWP peer '" + GUID +
                                         "(TCP4:127.0.0.1:7000)' from search result for "
                                         "'http://127.0.0.1/f.bin' because already connected."));

    struct Case {
        std::string token;
        bool taken;
    } cases[] = {
        {"65535", true}, {"0", true}, {"65536", false}, {"-1", false}, {"4294967296", false}};
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        DWTestLog::clearCaptured();
        file.processSearchResultV2(result("v", "mv", udp(++n), c.token), false);
        EXPECT_EQ(c.taken ? 1u : 0u, built().size());
        EXPECT_EQ(c.taken ? 0u : 1u,
                  DWTestLog::countLogged("Received Driftwing address '" + udp(n) +
                                         "' but ignoring becuase not ready."));
    }
    // Without "Zuri" no UDP peer is taken.
    DWData noZuri = result("v", "mv", udp(50), "1");
    noZuri.removeHeader("Zuri");
    file.processSearchResultV2(noZuri, false);
    EXPECT_TRUE(built().empty());
}

// A node names where the agent connects or sends datagrams: only peers elsewhere, and no more
// than "maxSources" new connections a result and in 10 s; each kind of refusal is one line per
// result.
TEST_F(SearchResultsTest, RefusedAddressesAndTheCapOnNewConnections) {
    withMegaPort();
    global.setString(CLIGlobalData::cnIpAddress, "192.0.2.1");
    global.setString(CLIGlobalData::ipAddress, "10.9.9.9");
    global.setInt64(CLIGlobalData::proxyPort, 9421);
    global.setInt64(CLIGlobalData::maxSources, 40);
    File& file = open(fragment("f", FS::S_DOWNLOADING, "v", "mv"));
    const auto dwp = [](const std::string& address) { return GUID + "(lan:dwp:" + address + ")"; };
    const auto many = [&](int first, int count) {
        std::string list, tokens;
        for (int i = first; i < first + count; ++i) {
            list += (list.empty() ? "" : ", ") + dwp("10.0." + std::to_string(i / 250) + "." +
                                                     std::to_string(i % 250 + 1) + ":7000");
            tokens += tokens.empty() ? "0" : ", 0";
        }
        return std::make_pair(list, tokens);
    };
    const std::vector<std::string> refused = {
        "127.0.0.1:2222", "127.0.0.2:7000", "localhost:2222", "169.254.169.254:80", "0.0.0.0:7000",
        "10.9.9.9:9421",  "10.9.9.9:9500",  "224.0.0.1:7000", "999.1.1.1:7000",
    };
    auto [list, tokens] = many(0, 500);
    for (const std::string& address : refused) {
        list = dwp(address) + ", " + list;
        tokens = "0, " + tokens;
    }
    file.processSearchResultV2(result("v", "mv", list, tokens), false);
    std::vector<std::string> lines = built();
    ASSERT_EQ(40u, lines.size());
    for (const std::string& line : lines) EXPECT_EQ(0u, line.find("DWP " + GUID + "(TCP4:10.0."));
    const std::string tail = "' from search result for 'http://127.0.0.1/f.bin': ";
    struct Logged {
        std::string first, why;
        size_t more;
    } logged[] = {
        {"127.0.0.2:7000", "loopback address", 1},
        {"999.1.1.1:7000", "not an IPv4 address and port", 1},
        {"169.254.169.254:80", "link-local address", 0},
        {"0.0.0.0:7000", "unspecified address", 0},
        {"10.9.9.9:9500", "the agent's own port", 1},
        {"224.0.0.1:7000", "multicast address", 0},
    };
    for (const Logged& l : logged) {
        SCOPED_TRACE(l.why);
        EXPECT_EQ(1u,
                  DWTestLog::countLogged(
                      "Refusing peer '" + dwp(l.first) + tail + l.why +
                      (l.more ? " (and " + std::to_string(l.more) + " more in this result)" : "")));
    }
    EXPECT_EQ(1u, DWTestLog::countLogged("from search result for 'http://127.0.0.1/f.bin': at most "
                                         "40 new peer connections a result and in 10 s (and 459 "
                                         "more in this result)"));
    EXPECT_EQ(7u, DWTestLog::countLogged("from search result for 'http://127.0.0.1/f.bin'"));

    // The next result within 10 s starts none; one after the window its share again.
    std::tie(list, tokens) = many(500, 100);
    file.processSearchResultV2(result("v", "mv", list, tokens), false);
    EXPECT_TRUE(built().empty());
    clock.advance(File::S_PEER_DIAL_WINDOW_USEC);
    file.processSearchResultV2(result("v", "mv", list, tokens), false);
    EXPECT_EQ(40u, built().size());

    // Zuri peers: both hosts are sent datagrams, so both are checked, against our UDP ports; a
    // firewalled peer's "0.0.0.0:0" names no host.
    global.setString(CLIGlobalData::megaAddress,
                     GUID + "(lan:udp:10.9.9.9:41000;fullcone:udp:198.51.100.7:41001)");
    global.setString(CLIGlobalData::downloadManagerSignalHost, "127.0.0.1:50001");
    clock.advance(File::S_PEER_DIAL_WINDOW_USEC);
    DWTestLog::clearCaptured();
    const auto zuri = [](const std::string& hosts) { return GUID + "(lan:udp:" + hosts + ")"; };
    struct Zuri {
        std::string hosts, why;  // why empty: taken
        size_t more;             // the kind's first: the others of its kind in the result
    } zuriCases[] = {
        {"127.0.0.1:5000", "loopback address", 1},
        {"10.0.0.1:5000;fullcone:udp:127.0.0.1:50001", "loopback address", 0},
        {"10.0.0.1:5000;fullcone:udp:169.254.169.254:53", "link-local address", 0},
        {"0.0.0.0:5000;fw:udp:0.0.0.0:0", "unspecified address", 1},
        {"10.0.0.1:5000;fullcone:udp:0.0.0.0:5000", "unspecified address", 0},
        {"10.9.9.9:41000", "the agent's own port", 1},
        {"10.0.0.1:5000;fullcone:udp:198.51.100.7:41001", "the agent's own port", 0},
        {"239.255.255.250:1900", "multicast address", 0},
        {"10.0.0.1:5000;fw:udp:0.0.0.0:0", "", 0},
        {"10.0.0.2:5000;fullcone:udp:198.51.100.8:6000", "", 0},
    };
    list.clear();
    tokens.clear();
    std::vector<std::string> taken;
    for (const Zuri& z : zuriCases) {
        list += (list.empty() ? "" : ", ") + zuri(z.hosts);
        tokens += tokens.empty() ? "1" : ", 1";
        if (z.why.empty())
            taken.push_back("Driftwing " + zuri(z.hosts) + " token=1 connection=0 reuse=0 speed=0");
    }
    file.processSearchResultV2(result("v", "mv", list, tokens), false);
    EXPECT_EQ(taken, built());
    std::string kind;
    for (const Zuri& z : zuriCases) {
        if (z.why.empty()) continue;
        SCOPED_TRACE(z.hosts);
        const bool first = z.why != kind;
        kind = z.why;
        EXPECT_EQ(first ? 1u : 0u,
                  DWTestLog::countLogged(
                      "Refusing peer '" + zuri(z.hosts) + tail + z.why +
                      (z.more ? " (and " + std::to_string(z.more) + " more in this result)" : "")));
    }
    EXPECT_EQ(5u, DWTestLog::countLogged("Refusing peer '"));

    // A node on loopback (development) may name loopback peers, not the agent's own ports.
    global.setString(CLIGlobalData::cnIpAddress, "127.0.0.1");
    clock.advance(File::S_PEER_DIAL_WINDOW_USEC);
    DWTestLog::clearCaptured();
    file.processSearchResultV2(result("v", "mv",
                                      dwp("127.0.0.1:2222") + ", " + dwp("127.0.0.1:9422") + ", " +
                                          zuri("127.0.0.1:5000") + ", " + zuri("127.0.0.1:50001"),
                                      "0, 0, 1, 1"),
                               false);
    lines = built();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find("DWP " + GUID + "(TCP4:127.0.0.1:2222)"));
    EXPECT_EQ("Driftwing " + zuri("127.0.0.1:5000") + " token=1 connection=0 reuse=0 speed=0",
              lines[1]);
    // The wake-up port's refusal is of the peer port's kind.
    EXPECT_EQ(1u, DWTestLog::countLogged("Refusing peer '" + dwp("127.0.0.1:9422") + tail +
                                         "the agent's own port (and 1 more in this result)"));
}

TEST_F(SearchResultsTest, FirstGenerationResultsAndTheirRecord) {
    Record r = record("old", FS::S_DOWNLOADING, false);
    r->setString(FA::S_HASH, "aaaa");
    r->setString(FA::S_LAST_MODIFIED, "Mon");
    r->setString(FA::S_INVALID_LAST_MODIFIED, "Mon");
    File& file = open(r);
    DWData message("DWP/1.0 SEARCHRESULT");
    message.setHeader("LastModified", "Mon");
    message.setHeader("AddressList", GUID + "(lan:dwp:127.0.0.1:7000)");
    message.setHeader("TokenList", "0");
    std::string text;
    while (shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, text)) {
    }
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(file.onSEARCHRESULT(message));
    int checks = 0;
    while (shared.queuePopFront(CLISharedData::S_ONLINE_MANAGER_QUEUE, text))
        if (text.find("CLI_CN_CHECKMODIFIED") != std::string::npos) ++checks;
    EXPECT_EQ(2, checks);  // forced each time
    EXPECT_EQ(2, file.getContentChangedCount());
    EXPECT_TRUE(built().empty());

    message.setHeader("LastModified", "Tue");
    message.setHeader("Hash", "bbbb");
    message.setHeader("ContentType", "video/mp4");
    EXPECT_FALSE(file.onSEARCHRESULT(message));
    EXPECT_EQ("aaaa", r->getString(FA::S_HASH));
    EXPECT_EQ("video/mp4", r->getString(FA::S_CONTENTTYPE));
    EXPECT_EQ(1u, DWTestLog::countLogged("Warning, Hash has changed from aaaa to bbbb. Not "
                                         "overwriting."));
}

TEST_F(SearchResultsTest, RepeatedAuthFailuresEndInForbiddenWithoutLoggingTheToken) {
    Record r = record("old", FS::S_DOWNLOADING, false);
    r->setString(FA::S_AUTH_TOKEN, "S3CRET-token");
    File& file = open(r);
    FilePeer(file).setSearchCount(20);
    DWData message("DWP/1.0 SEARCHRESULT");
    message.setInt("AuthFailure", 1);
    EXPECT_TRUE(file.onSEARCHRESULT(message));
    EXPECT_EQ(&FS::S_FORBIDDEN, &r->getFileState());
    EXPECT_NE(std::string::npos, r->getString(FA::S_ERRORSTRING).find("Authentication failure"));
    EXPECT_EQ(1u, DWTestLog::countLogged("going to FORBIDDEN state because we got AuthFailure"));
    EXPECT_EQ(0u, DWTestLog::countLogged("S3CRET"));
}

// ---- inbound peers ---------------------------------------------------------------------------

TEST_F(SearchResultsTest, AnInboundShareIsRefusedAnsweredOrMadeASource) {
    startManager();
    File& file = open(fragment("f", FS::S_COMPLETE, "v", "mv"));
    struct Case {
        bool simple;
        const char* status;
    } cases[] = {{true, "in simple download mode"}, {false, ""}, {false, "Already connected"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FilePeer(file).setSimpleMode(c.simple);
        DWNetTcpSocket* client = nullptr;
        DWNetTcpSocket* socket = connectedSocket(client);
        file.onShare(socket, GUID);
        if (*c.status == '\0') {
            // The fake source does not own the socket: the test closes it.
            sockets.push_back(socket);
            EXPECT_EQ((std::vector<std::string>{"DWP " + GUID +
                                                "(TCP4:127.0.0.1:9500) socket=1 upload=1 "
                                                "switching=0 speed=0"}),
                      built());
            continue;
        }
        peer->loopPass();  // the queued close
        DWData answer;
        ASSERT_GT(answer.deserialize(receivedUntilClosed(client)), 0u);
        EXPECT_EQ("DWP/1.0 AUTH_STATUS", answer.getStartLine());
        EXPECT_EQ(c.status, answer.getHeader("Status"));
        EXPECT_TRUE(built().empty());
    }
}

// A peer charged with a failed hash block is taken neither by its guid nor by its address again,
// from a search result or when it connects (and might reverse the roles).
// The refusal lasts the file's life in the agent: a pause, which ends the download's objects, and
// the resume keep it.
TEST_F(SearchResultsTest, APeerChargedForAFailedHashBlockIsNotTakenAgain) {
    startManager();
    const Record r = fragment("f", FS::S_DOWNLOADING, "v", "mv");
    File* file = &open(r);
    FilePeer(*file).charge(GUID + "(TCP4:10.0.0.9:7000)");
    const std::string other = "ffff0000ffff0000ffff0000ffff0000";
    const DWData offer =
        result("v", "mv",
               GUID + "(lan:dwp:127.0.0.1:7000), " + other + "(lan:dwp:10.0.0.9:7001), " + other +
                   "(lan:dwp:127.0.0.1:7002)",
               "0, 0, 0");
    const std::vector<std::string> honest = {
        "DWP " + other + "(TCP4:127.0.0.1:7002) socket=0 upload=0 switching=0 speed=0"};
    for (const char* when : {"while downloading", "after a pause and resume"}) {
        SCOPED_TRACE(when);
        DWTestLog::clearCaptured();
        file->processSearchResultV2(offer, false);
        EXPECT_EQ(2u, DWTestLog::countLogged("Not taking DWP peer '"));
        EXPECT_EQ(honest, built());

        DWNetTcpSocket* client = nullptr;
        DWNetTcpSocket* socket = connectedSocket(client);
        file->onShare(socket, GUID);
        peer->loopPass();  // the queued close
        DWData answer;
        ASSERT_GT(answer.deserialize(receivedUntilClosed(client)), 0u);
        EXPECT_EQ("Declined", answer.getHeader("Status"));
        EXPECT_TRUE(built().empty());

        DWData pause("PAUSE");
        pause.setInt64("CustomerID", 0);
        pause.setHeader("URL", r->getString(FA::S_URL));
        pause.setHeader("Reason", "user");
        peer->dispatch(pause);
        ASSERT_FALSE(peer->hasFile(r->getKey()));
        ASSERT_EQ(&FS::S_PAUSED, &r->getFileState());
        // Resumed: a new download of the same record.
        r->setString(FA::S_STATUS, FS::S_DOWNLOADING.toString());
        file = &open(r);
    }
}

TEST_F(SearchResultsTest, HelpConnectsInSimpleModeOrForIncompleteVeveduFilesAreRefused) {
    File& file = open(fragment("f", FS::S_DOWNLOADING, "v", "mv"));
    FilePeer(file).setSimpleMode(true);
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* socket = connectedSocket(client);
    sockets.push_back(socket);
    EXPECT_FALSE(file.onHELPCONNECT(GUID + "(TCP4:127.0.0.1:7000)", socket, false));
    EXPECT_TRUE(built().empty());
    EXPECT_EQ(0u, FilePeer(file).dwpSources());
    FilePeer(file).setSimpleMode(false);
    // Asked to connect out: an uploading source.
    EXPECT_TRUE(file.onHELPCONNECT(GUID + "(TCP4:127.0.0.1:7000)", nullptr, false));
    EXPECT_EQ(0u, built().at(0).find("DWP " + GUID + "(TCP4:127.0.0.1:7000) socket=0 upload=1"));
    EXPECT_FALSE(file.onHELPCONNECT(GUID + "(TCP4:127.0.0.1:7000)", nullptr, false));
    EXPECT_EQ(1u, DWTestLog::countLogged("but already connected, ignoring."));

    withMegaPort();
    config.setBool(CLIConfig::EnableVevedu.toString(), true);
    file.onMEGAHELPCONNECT(udp(1), 5);
    EXPECT_EQ(1u, DWTestLog::countLogged("Not processing MEGAHELPCONNECTs for "
                                         "'http://127.0.0.1/f.bin' as status is not complete."));
    EXPECT_TRUE(built().empty());
    file.getRecord()->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
    file.onMEGAHELPCONNECT(udp(1), 5);
    EXPECT_EQ(std::vector<std::string>{"Vevedu " + udp(1) + " token=5 connection=0"}, built());
}

}  // namespace
