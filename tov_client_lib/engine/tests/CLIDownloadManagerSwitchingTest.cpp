// A peer connection going on for another version: which switches the manager accepts (and with
// what line it refuses), the source a switch makes (fakes of the scripted factory), and the
// SWITCH and STOP packets as a recording Zuri connection receives them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "CLIEngineTestFakes.h"
#include "CLIPeerRequestFixture.h"
#include "DWFileState.h"
#include "DWNet.h"
#include "TestLog.h"

namespace {

using FA = DWFileAttributes;
using FS = DWFileState;
using CLIEngineTestFakes::FakeMegaSocket;
// Forty characters long, which the packet tests rely on: the length byte must read 40 (0x28), and
// the packet sizes 47 and 46 are this length plus the header.
const std::string VERSION = "0123456789012345678901234567890123456789";

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// Gives each test a peer with a fake Zuri port and one record that ties VERSION to the master
// version "master", the pair that an accepted switch has to name.
class SwitchingTest : public CLIPeerRequestFixture {
protected:
    void SetUp() override {
        CLIPeerRequestFixture::SetUp();
        peer->setMegaPort(std::make_unique<CLIEngineTestFakes::FakeMegaPort>());
        record =
            addRecord("f.bin", 7, "00112233445566778899aabbccddeeff00112233", VERSION, "master");
    }
    // The port is taken away only after the base teardown has run, so peer must still be valid at
    // that point.
    void TearDown() override {
        CLIPeerRequestFixture::TearDown();
        peer->setMegaPort(nullptr);
    }

    // Kept so that a test can spoil single attributes of the file the manager looks up.
    Record record;
};

// Each row departs from a baseline that would be accepted, either through its set function or
// through its arguments, so a refusal can be put down to that one departure. The rows also show
// that the two kinds are switched off separately: disabling DWP switches leaves a Driftwing switch
// accepted.
TEST_F(SwitchingTest, TheChecksOfASwitch) {
    struct Case {
        const char* name;
        // Runs after the baseline has been restored, so it only needs to make the row's own
        // change.
        std::function<void()> set;
        bool driftwing;
        std::string masterVersion;
        // May be just a fragment of the line, as in "' is using simple download mechanism", which
        // starts in the middle of a message.
        std::string logged;  // empty: accepted
    } cases[] = {
        {"dwp", [] {}, false, "master", ""},
        {"driftwing", [] {}, true, "master", ""},
        {"no master version", [] {}, false, "",
         "DWP source switch rejected due to invalid hashes '" + VERSION + "', ''"},
        {"dwp switched off", [&] { config.setBool("DisableDwpSourceSwitch", true); }, false,
         "master", "DWP source switch is disabled."},
        {"driftwing still on", [&] { config.setBool("DisableDwpSourceSwitch", true); }, true,
         "master", ""},
        {"driftwing switched off", [&] { config.setBool("DisableDriftwingSourceSwitch", true); },
         true, "master", "Driftwing source switch is disabled."},
        {"unknown version", [&] { record->setString(FA::S_INTEGRITY_VERSION, "other"); }, false,
         "master", "DWP source switch rejected because no file found for version '"},
        {"simple mode", [&] { record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, true); }, false,
         "master", "' is using simple download mechanism"},
        {"master version in another case", [] {}, true, "MASTER",
         "Driftwing source switch rejected because master version hashes do NOT match for file "
         "version '" +
             VERSION + "', master versions 'master', 'MASTER'"},
        {"dontshare", [&] { record->setBool(FA::S_DONTSHARE, true); }, false, "master",
         "DWP source switch rejected for version '" + VERSION + "': dontshare is set"},
        {"uploads paused",
         [&] { global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, -1); }, true,
         "master", "': uploads paused by user"},
        {"nothing downloaded",
         [&] {
             record->setString(FA::S_STATUS, FS::S_DOWNLOADING.toString());
             record->setInt64(FA::S_PROGRESS, 0);
         },
         false, "master", "': we don't have a file with file id '"},
        {"dwp shares full", [&] { global.setInt64(CLIGlobalData::currentDwpSources, 40); }, false,
         "master", "Already have max number of DWP sources: 40 max: 40"},
        {"driftwing shares full",
         [&] { global.setInt64(CLIGlobalData::currentDriftwingSources, 160); }, true, "master",
         "Already have max number of Driftwing sources: 160 max: 160"},
    };
    // The rows share one record, config and global data, so whatever a row may change is first put
    // back to its accepted value. A new row that touches another setting needs a reset here too,
    // or it will leak into the rows after it. The share counts start at 0; the limits are
    // inclusive, so 40 of 40 DWP sources already refuses.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.setBool("DisableDwpSourceSwitch", false);
        config.setBool("DisableDriftwingSourceSwitch", false);
        record->setString(FA::S_INTEGRITY_VERSION, VERSION);
        record->setString(FA::S_STATUS, FS::S_COMPLETE.toString());
        record->setInt64(FA::S_PROGRESS, 4096);
        record->setBool(FA::S_SIMPLE_DOWNLOAD_MECHANISM, false);
        record->setBool(FA::S_DONTSHARE, false);
        global.setInt64(CLIGlobalData::userSettingUploadsPausedUntilTime, 0);
        global.setInt64(CLIGlobalData::currentDwpSources, 0);
        global.setInt64(CLIGlobalData::currentDriftwingSources, 0);
        c.set();
        // Without this, a line logged by an earlier row could be counted for this one and upset
        // the expected count of exactly one.
        DWTestLog::clearCaptured();
        const bool accepted = manager->validateSourceSwitch(VERSION, c.driftwing, c.masterVersion);
        EXPECT_EQ(c.logged.empty(), accepted);
        if (!c.logged.empty()) {
            EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
        }
    }
}

// Unfinished handshakes are good enough for a switch: CONNECTING and SYN_SENT are accepted like
// ESTAB. From CLOSING on, no source is built and the refusal is logged once.
TEST_F(SwitchingTest, ADriftwingSwitchNeedsAConnectionThatIsNotClosing) {
    struct Case {
        CLIMegaSocket::State state;
        bool switched;
    } cases[] = {{CLIMegaSocket::CONNECTING, true}, {CLIMegaSocket::SYN_SENT, true},
                 {CLIMegaSocket::ESTAB, true},      {CLIMegaSocket::CLOSING, false},
                 {CLIMegaSocket::CLOSED, false},    {CLIMegaSocket::CLEANUP, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(CLIMegaSocket::stateName(c.state));
        peer->clearFiles();
        factory.built.clear();
        DWTestLog::clearCaptured();
        FakeMegaSocket socket("1.2.3.4:5(lan:udp:10.0.0.1:6)");
        socket.state = c.state;
        EXPECT_EQ(c.switched, manager->switchDriftwingSource(VERSION, "master", &socket));
        EXPECT_EQ(c.switched ? 1u : 0u, factory.built.size());
        EXPECT_EQ(c.switched ? 0u : 1u,
                  DWTestLog::countLogged(
                      "Not switching Driftwing source due to a broken Zuri connection."));
        // A switched source was given a pointer to this iteration's socket, so the files are
        // cleared before the socket goes out of scope.
        peer->clearFiles();
    }
    FakeMegaSocket socket("1.2.3.4:5(lan:udp:10.0.0.1:6)");
    EXPECT_FALSE(manager->switchDriftwingSource(VERSION, "", &socket));
    // Holds only because the last row above was refused and left the list empty; a row ending in
    // an accepted switch would need another clear first.
    EXPECT_TRUE(factory.built.empty());
}

// Uses a real TCP pair, because the outcome depends on whether the connection is alive. Ownership
// follows the result: an accepted switch passes the socket to the new source, a refused one leaves
// it with the caller, which is why only the client is closed by hand.
TEST_F(SwitchingTest, ADwpSwitchMakesAnUploadingSourceOnALiveConnection) {
    DWNetTcpSocket* client = nullptr;
    DWNetTcpSocket* server = connectedPair(client);
    ASSERT_NE(nullptr, client);
    ASSERT_NE(nullptr, server);
    const std::string peerText = "0123456789abcdef0123456789abcdef(TCP4:127.0.0.1:7000)";
    EXPECT_TRUE(manager->switchDwpSource(VERSION, "master", peerText, server));
    EXPECT_EQ(
        std::vector<std::string>{"DWP " + peerText + " socket=1 upload=1 switching=1 speed=0"},
        factory.built);
    peer->clearFiles();  // the source closes the server's end

    // The peer went: the connection is broken and stays the caller's.
    std::string rest;
    // The close takes time to arrive, so the client is read until it notices. The 50000 rounds
    // with 200 microseconds of sleep bound the wait at roughly ten seconds or somewhat more
    // instead of hanging.
    for (int i = 0; i < 50000 && DWNetTcpSocketIsAlive(client); ++i) {
        DWNetTcpSocketRecvAppend(client, rest, 1024);
        if (DWNetTcpSocketIsAlive(client)) usleep(200);
    }
    ASSERT_FALSE(DWNetTcpSocketIsAlive(client));
    EXPECT_FALSE(manager->switchDwpSource(VERSION, "master", peerText, client));
    EXPECT_EQ(1u,
              DWTestLog::countLogged("Not switching DWP source due to a broken TCP connection."));
    // Still the one source from the first switch; the refused one never reached the factory.
    EXPECT_EQ(1u, factory.built.size());
    DWNetTcpSocketClose(client);
}

// The layout checked is five fixed bytes, the type, a length byte and the version: 5 + 1 + 1 + 40
// = 47. The return value is the sequence number of the sent packet, or -1 if nothing was sent.
TEST_F(SwitchingTest, TheSwitchPacket) {
    FakeMegaSocket socket("1.2.3.4:5(lan:udp:10.0.0.1:6)");
    socket.nextSequence = 17;
    EXPECT_EQ(17, manager->sendDriftwingSWITCH(&socket, VERSION, 1));
    ASSERT_EQ(1u, socket.sent.size());
    const std::string& packet = socket.sent[0];
    ASSERT_EQ(47u, packet.size());
    EXPECT_EQ(std::string("\xff\x99\x99\x99\x99\x01", 6), packet.substr(0, 6));
    EXPECT_EQ(40, static_cast<uint8_t>(packet[6]));
    EXPECT_EQ(VERSION, packet.substr(7));
    EXPECT_EQ(1u, DWTestLog::countLogged("Sent SWITCH (type 1) seqNum #17 to '1.2.3.4:5"));

    struct Case {
        const char* name;
        CLIMegaSocket::State state;
        std::string version;
        const char* logged;
    } refused[] = {
        {"handshake", CLIMegaSocket::SYN_SENT, VERSION, "Not sending a SWITCH to '1.2.3.4:5"},
        {"no version", CLIMegaSocket::ESTAB, "", "Can't send a SWITCH packet to '1.2.3.4:5"},
        {"256 bytes", CLIMegaSocket::ESTAB, std::string(256, 'v'), "Version hash too long 'vvv"},
    };
    // The log is not cleared between rows, so each row needs a text of its own for the count of
    // one to hold. SYN_SENT is refused here although a source switch accepts it.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        socket.state = c.state;
        EXPECT_EQ(-1, manager->sendDriftwingSWITCH(&socket, c.version, 0));
        EXPECT_EQ(1u, socket.sent.size());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
    socket.state = CLIMegaSocket::ESTAB;
    // The refused sends used up no sequence number, so 18 follows 17. A version of 255 bytes is
    // the longest the length byte can hold, giving 7 + 255 = 262.
    EXPECT_EQ(18, manager->sendDriftwingSWITCH(&socket, std::string(255, 'v'), 2));
    EXPECT_EQ(262u, socket.sent.back().size());
}

TEST_F(SwitchingTest, TheStopPacket) {
    FakeMegaSocket socket("1.2.3.4:5(lan:udp:10.0.0.1:6)");
    EXPECT_TRUE(manager->sendVeveduStopForVersion(VERSION, &socket, 258));
    ASSERT_EQ(1u, socket.sent.size());
    const std::string& packet = socket.sent[0];
    ASSERT_EQ(46u, packet.size());
    // Byte 1, the length 0x28 = 40, then the chunk token in four bytes, high byte first: 258 =
    // 0x00000102. The explicit size of 6 is needed because the literal contains zero bytes, where
    // the string would otherwise end.
    EXPECT_EQ(std::string("\x01\x28\x00\x00\x01\x02", 6), packet.substr(0, 6));
    EXPECT_EQ(VERSION, packet.substr(6));
    EXPECT_EQ(1u, DWTestLog::countLogged("Sending stop; version " + VERSION + "; chunk token 258"));

    // "none" (-1) as the pool sends it, through the manager's services.
    EXPECT_TRUE(manager->sendVeveduStopForVersion("v", &socket, 0xffffffffu));
    // The token -1 goes out as four 0xff bytes, and the length byte is 1 for "v".
    EXPECT_EQ(std::string("\x01\x01\xff\xff\xff\xffv", 7), socket.sent.back());

    // The length byte cannot hold 256.
    EXPECT_FALSE(manager->sendVeveduStopForVersion(std::string(256, 'v'), &socket, 1));
    EXPECT_EQ(2u, socket.sent.size());
    EXPECT_EQ(1u, DWTestLog::countLogged("Version hash too long 'vvv"));
    EXPECT_TRUE(manager->sendVeveduStopForVersion(std::string(255, 'v'), &socket, 1));
    EXPECT_EQ(261u, socket.sent.back().size());

    // A full send queue.
    socket.sent.resize(CLIMegaSocket::S_SEND_QUEUE_SIZE);
    // The resize pads the sent list with empty packets up to the queue size, and the stop must
    // then report failure.
    EXPECT_FALSE(manager->sendVeveduStopForVersion(VERSION, &socket, 1));
}

}  // namespace
