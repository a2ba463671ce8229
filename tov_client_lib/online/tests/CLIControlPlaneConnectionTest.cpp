// The control-plane connection against a hand-played far end (raw bytes on loopback), through
// squid's CONNECT, and against the development control node, whose TLS port 443 needs root.
#include "CLIControlPlaneConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "ControlNodePeer.h"
#include "DWData.h"
#include "DWHmac.h"
#include "DWHttpBroker.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWNetSSL.h"
#include "DWStrUtils.h"
#include "SquidPeer.h"
#include "TestCertificates.h"
#include "TestListener.h"
#include "TestLog.h"
#include "TestSupport.h"

// Plays the far end of the connection by hand and compares three things with what is expected: the
// start lines receive yields, the raw bytes on the wire and the captured log. Most tests open a
// loopback listener, pump update until a condition holds, and read or write the far socket
// directly; the last two start a node process instead. The probe struct reaches the private
// members, so a test can place bytes in the receive buffer or install a signing key without a
// login. The captured log is shared by the whole process, so it is cleared before checks that an
// earlier line could satisfy or spoil.
struct CLIControlPlaneConnectionProbe {
    static void feed(CLIControlPlaneConnection& c, const std::string& bytes) {
        // Appends behind whatever is still unread, so a head cut off by one feed is completed by
        // the next.
        c.m_recvBuffer += bytes;
    }
    static size_t pending(const CLIControlPlaneConnection& c) { return c._pending().size(); }
    // Stands in for the key that a node hands over with AUTH_STATUS on a TLS connection. A plain
    // connection refuses such a key, so without this the signing tests would need port 443 and
    // root.
    static void installKey(CLIControlPlaneConnection& c, const std::string& key) {
        c.m_hmac = std::make_unique<DWHmac>(key);
    }
};
using Probe = CLIControlPlaneConnectionProbe;

namespace {

const std::string S_NODE_SCRIPT = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/control_node.py";
// An upper bound for each wait, not a delay: the helpers return as soon as their condition holds,
// so a long wait means something did not arrive.
const auto S_DEADLINE = std::chrono::seconds(60);
const std::string S_KEY = "c2VjcmV0LWtleS1vZi10aGUtdGVzdA==";

// Calls done after each update, at least once unless time runs out first. The condition may have
// side effects, and callers use it to take messages while they wait. False means that the deadline
// passed, or that the connection went away with the condition still unmet.
bool pumpUntil(CLIControlPlaneConnection& c, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
    while (std::chrono::steady_clock::now() < end) {
        // The loss may be the very thing the caller waits for, as in receiveAll with alive false,
        // so done decides the result here instead of a plain false.
        if (!c.update()) return done();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Every start line that receive yields: at least expected of them (and, unless alive, until the
// connection is gone), then whatever follows within a short settling time.
std::vector<std::string> receiveAll(CLIControlPlaneConnection& c, size_t expected,
                                    bool alive = true) {
    std::vector<std::string> lines;
    DWData message;
    // One update can bring in several messages, so this takes them until receive has no more. A
    // call to receive may itself reset the connection, which is why the condition below looks at
    // the socket after draining.
    auto drain = [&] {
        while (c.receive(message)) lines.push_back(message.getStartLine());
    };
    // The result is not looked at: after a timeout the returned lines are too few, and the
    // caller's comparison shows it.
    pumpUntil(c, [&] {
        drain();
        return lines.size() >= expected && (alive || !c.getSocket());
    });
    // Catches messages that should not have come. With expected 0 and alive true the pump above
    // stops after its first update, so this 100 ms is what would reveal a wrongly yielded half
    // message. It ends early once the socket is gone.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < settle && c.getSocket()) {
        c.update();
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines;
}

// Each header must bring its own line end, since only the closing empty line is added here:
// head("X", "A:1\r\n") gives "X\r\nA:1\r\n\r\n", and head("X") gives "X\r\n\r\n".
std::string head(const std::string& startLine, const std::string& headers = "") {
    return startLine + "\r\n" + headers + "\r\n";
}

// A certificate for 127.0.0.1 (and its key) in dir, as node.pem and node.key.
bool makeNodeCertificate(const std::string& dir) {
    return DWTest::makeSelfSigned({.certPath = dir + "/node.pem",
                                   .keyPath = dir + "/node.key",
                                   .subject = "/CN=127.0.0.1",
                                   .altNames = "IP:127.0.0.1",
                                   .key = DWTest::TestKey::Rsa});
}

// A client context as the agent makes it, trusting the node's certificate (extraroot.pem of the
// current folder when it is made).
DWNetSslContext* trustingContext(const std::string& dir) {
    // The folder change holds for the whole process, so no other thread may use relative paths
    // during this call. The caller owns the returned context and must destroy it after the
    // connections that use it.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof(cwd)) || ::chdir(dir.c_str()) != 0) return nullptr;
    DWTest::writeFile("extraroot.pem", DWTest::readFile("node.pem"));
    // The two flags switch on certificates with alternative names and the extra root; the second
    // one makes the extraroot.pem written above count.
    DWNetSslContext* context =
        DWNetSslCreateContext("", "", DWHttpBroker::sslContextFlags(true, true), "");
    // Failing to get back counts as a failure of the whole call, because later relative paths
    // would resolve in the wrong folder.
    return ::chdir(cwd) == 0 ? context : nullptr;
}

class CLIControlPlaneConnectionTest : public ::testing::Test {
protected:
    // Without the clearing, a line logged by an earlier test could satisfy a loggedText check in
    // this one.
    void SetUp() override {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
    }
    // A connection to the listener, its far end accepted and connected.
    std::unique_ptr<CLIControlPlaneConnection> open(DWTest::Listener& listener,
                                                    DWNetTcpSocket*& far) {
        auto c = std::make_unique<CLIControlPlaneConnection>(nullptr, listener.host(), nullptr);
        far = listener.accept();
        // An ASSERT cannot be used in a function that returns a value, so this only records the
        // failure; callers check far again with ASSERT_NE before using it.
        EXPECT_NE(nullptr, far);
        EXPECT_TRUE(pumpUntil(*c, [&] { return c->pendingSendBytes() == 0; }));
        return c;
    }
    // Takes bytes by value because each send removes what went out from the front, and the loop
    // ends when nothing is left. A send of 0 means no room at the moment, hence the short sleep.
    // If the agent resets the connection midway, the rest is dropped and the caller is not held
    // up.
    static void sendRaw(DWNetTcpSocket* far, std::string bytes) {
        while (!bytes.empty() && DWNetTcpSocketIsAlive(far))
            if (DWNetTcpSocketSendString(far, bytes) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // May return more than atLeast, since each read takes what has arrived, up to 65536 bytes. At
    // the deadline it returns what it has, so callers asking for 1 byte treat an empty result as a
    // timeout.
    static std::string readRaw(DWNetTcpSocket* far, size_t atLeast) {
        std::string in;
        const auto end = std::chrono::steady_clock::now() + S_DEADLINE;
        while (in.size() < atLeast && std::chrono::steady_clock::now() < end)
            if (DWNetTcpSocketRecvAppend(far, in, 65536) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return in;
    }
};

// The framing over a real socket: what receive yields per call, what stays, what resets.
TEST_F(CLIControlPlaneConnectionTest, FramingOfTheByteStream) {
    const std::string stat = head("DWP/1.0 STAT");
    const std::string ack = head("DWP/1.0 ACK");
    // The field lines holds what must come out, alive whether the socket must survive, and an
    // empty logged skips the log check. In the cases that reset on a bad length, the ACK behind
    // the bad head must not appear. The last case sends 11 + 66560 = 66571 bytes without an empty
    // line, which is over the limit of 65536.
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
        bool alive;
        const char* logged;
    } cases[] = {
        {"two in one chunk", stat + ack, {"DWP/1.0 STAT", "DWP/1.0 ACK"}, true, ""},
        {"half a message", stat.substr(0, 7), {}, true, ""},
        {"a body of 5 is dropped",
         head("DWP/1.0 CN_CLI_READD", "Content-Length:5\r\n") + "12345" + ack,
         {"DWP/1.0 CN_CLI_READD", "DWP/1.0 ACK"},
         true,
         ""},
        {"a length of -1: the head, then a reset",
         head("DWP/1.0 X", "Content-Length:-1\r\n") + ack,
         {"DWP/1.0 X"},
         false,
         "Received invalid Content-Length - numDeserialized "},
        {"a length over 2^31 reads as negative",
         head("DWP/1.0 X", "Content-Length:4294967295\r\n") + ack,
         {"DWP/1.0 X"},
         false,
         "Received invalid Content-Length - numDeserialized "},
        {"65 KiB without an empty line",
         "DWP/1.0 X\r\n" + std::string(65 * 1024, 'a'),
         {},
         false,
         "did not end within 65536 bytes, resetting the connection"},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ", one send"));
            DWTestLog::clearCaptured();
            // A fresh listener and connection for each run, because the resetting cases leave a
            // connection that can't be used again.
            DWTest::Listener listener;
            DWNetTcpSocket* far = nullptr;
            auto connection = open(listener, far);
            ASSERT_NE(nullptr, far);
            std::vector<std::string> lines;
            if (byteByByte) {
                // Straight into the receive buffer, a byte a call: no socket joins them up.
                DWData message;
                // Stops feeding once receive has reset the connection: a socket that is gone would
                // deliver no further bytes either.
                for (size_t at = 0; at < c.bytes.size() && connection->getSocket(); ++at) {
                    Probe::feed(*connection, c.bytes.substr(at, 1));
                    while (connection->receive(message)) lines.push_back(message.getStartLine());
                }
            } else {
                sendRaw(far, c.bytes);
                lines = receiveAll(*connection, c.lines.size(), c.alive);
            }
            EXPECT_EQ(c.lines, lines);
            EXPECT_EQ(c.alive, connection->getSocket() != nullptr);
            if (*c.logged) {
                // Exactly one line, although receive and update may be called again after the
                // reset.
                EXPECT_EQ(1u, DWTestLog::countLogged(c.logged)) << DWTestLog::capturedText();
            }
        }
    }
}

// A body that has not arrived is dropped as it comes: the buffer never holds it, and the next
// head after it comes out whole.
TEST_F(CLIControlPlaneConnectionTest, ALongBodyIsDroppedAsItArrives) {
    DWTest::Listener listener;
    DWNetTcpSocket* far = nullptr;
    auto c = open(listener, far);
    ASSERT_NE(nullptr, far);
    // The head goes out alone, so the check below shows that receive yields it without waiting for
    // the 2000000 bytes of body.
    sendRaw(far, head("DWP/1.0 CN_CLI_READD", "Content-Length:2000000\r\n"));
    EXPECT_EQ((std::vector<std::string>{"DWP/1.0 CN_CLI_READD"}), receiveAll(*c, 1));
    for (int i = 0; i < 20; ++i) sendRaw(far, std::string(100000, 'b'));
    // The body above was 20 * 100000 = 2000000 bytes, exactly the announced length, so this head
    // starts at the first byte after it. Dropping one byte too many or too few would garble the
    // ACK.
    sendRaw(far, head("DWP/1.0 ACK"));
    EXPECT_EQ((std::vector<std::string>{"DWP/1.0 ACK"}), receiveAll(*c, 1));
    EXPECT_NE(nullptr, c->getSocket());
}

// A node sending faster than its messages are taken: update reads no further than a few heads
// ahead, however often it is called, and every message still comes out, in order.
TEST_F(CLIControlPlaneConnectionTest, ReadsNoFurtherAheadThanAFewHeads) {
    DWTest::Listener listener;
    DWNetTcpSocket* far = nullptr;
    auto c = open(listener, far);
    ASSERT_NE(nullptr, far);
    // A message has 14 + 4 + 60000 + 2 + 2 = 60022 bytes, just under the 65536 allowed for a head,
    // so it is legal but fills the buffer quickly.
    const std::string big = head("DWP/1.0 STAT", "Pad:" + std::string(60000, 'x') + "\r\n");
    const int count = 100;  // 6 MB: more than the socket buffers hold
    std::atomic<bool> allSent{false};
    // Needs its own thread: sendRaw can't finish until the main thread takes messages and so makes
    // room. The flag allSent is atomic because both threads use it; without it, the last messages,
    // too few to fill the buffer, would never be taken.
    std::thread sender([&] {
        std::string all;
        for (int i = 0; i < count; ++i) all += big;
        sendRaw(far, all);
        allSent = true;
    });
    size_t most = 0;
    int taken = 0;
    DWData message;
    pumpUntil(*c, [&] {
        // Several updates between takes, as a pass that sends makes them.
        for (int i = 0; i < 5; ++i) c->update();
        // Sampled before the take below, when the buffer is at its fullest.
        most = std::max(most, Probe::pending(*c));
        // Taken only once the buffer is full, but for the last few.
        if ((c->isReceiveFull() || allSent) && c->receive(message)) ++taken;
        return taken == count;
    });
    sender.join();
    EXPECT_EQ(count, taken);
    // Adding 0u turns the class constant into a temporary value. The macro takes its arguments by
    // reference, and a reference to the constant itself could require a separate definition of it.
    EXPECT_LE(most, CLIControlPlaneConnection::S_MAX_PENDING_RECEIVE + 0u);
    EXPECT_NE(nullptr, c->getSocket());
}

// Bytes fed in every split come out as the same messages.
TEST_F(CLIControlPlaneConnectionTest, SameMessagesWhateverTheSplit) {
    const std::string stream = head("DWP/1.0 STAT") +
                               head("DWP/1.0 CN_CLI_READD", "Content-Length:3\r\n") + "xyz" +
                               head("DWP/1.0 CN_CLI_EULAACK", "Version:1_2\r\nTimestamp:5\r\n");
    const std::vector<std::string> expected = {"DWP/1.0 STAT", "DWP/1.0 CN_CLI_READD",
                                               "DWP/1.0 CN_CLI_EULAACK"};
    DWTestLog::captureAll("*,INFO+");
    DWTest::Listener listener;
    // Piece sizes run from single bytes to the whole stream, so cuts fall inside start lines, line
    // ends, headers and the body. Each size gets a new connection, so nothing is left over from
    // the one before.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE(piece);
        CLIControlPlaneConnection c(nullptr, listener.host(), nullptr);
        std::vector<std::string> lines;
        DWData message;
        for (size_t at = 0; at < stream.size(); at += piece) {
            Probe::feed(c, stream.substr(at, piece));
            while (c.receive(message)) lines.push_back(message.getStartLine());
        }
        EXPECT_EQ(expected, lines);
    }
}

// With a key: the node's opening message sets its number, each later one must carry exactly the
// next; a wrong signature, a header after "Sig" or a number before ours was sent reset.
TEST_F(CLIControlPlaneConnectionTest, SignedMessagesAreCheckedAndAFailureResets) {
    // Signing changes the text in place and uses up one of the node's numbers, even if the caller
    // then throws the result away.
    auto signedBy = [](DWHmac& node, const std::string& startLine,
                       const std::string& headers = "") {
        std::string text = head(startLine, headers);
        node.sign(text);
        return text;
    };
    // The function second builds the message under test. It takes the node's signer by reference
    // because the running number lives there, and it is called only after the opening exchange. An
    // empty logged means the message must pass.
    const struct {
        const char* what;
        bool agentSignsFirst;
        std::function<std::string(DWHmac&)> second;
        const char* logged;
    } cases[] = {
        {"in sequence", true, [&](DWHmac& n) { return signedBy(n, "DWP/1.0 ACK"); }, ""},
        {"before our first signed message", false,
         [&](DWHmac& n) {
             // The node has another agent's number: its message is sequenced, ours is not yet.
             DWHmac other(S_KEY);
             std::string theirs = head("DWP/1.0 STAT");
             other.sign(theirs);
             DWData parsed;
             DWData::deserialize(theirs, parsed, false);
             // Verifying the other agent's message gives the node a number to count on from. Our
             // agent has signed nothing yet, so it still expects 0 and refuses what follows.
             n.verifyMessage(theirs, parsed);
             return signedBy(n, "DWP/1.0 ACK");
         },
         "Out of sequence message detected, expect: 0 got: "},
        {"a number skipped", true,
         [&](DWHmac& n) {
             // The result is dropped on purpose: this number is used up but not sent, so the agent
             // sees the next one where it waits for this one.
             signedBy(n, "DWP/1.0 STAT");
             return signedBy(n, "DWP/1.0 ACK");
         },
         "Out of sequence message detected, expect: "},
        {"a wrong signature", true,
         [&](DWHmac& n) {
             std::string text = signedBy(n, "DWP/1.0 ACK");
             const size_t sig = text.find("Sig:") + 4;
             // Swaps the first character of the signature for one that is sure to differ, leaving
             // the length and the rest of the message as they were.
             text[sig] = text[sig] == 'A' ? 'B' : 'A';
             return text;
         },
         "Message failed verification!"},
        {"a header after Sig", true,
         [&](DWHmac& n) {
             std::string text = signedBy(n, "DWP/1.0 ACK");
             // Cuts the final empty line (2 bytes), adds a header behind "Sig" and closes the head
             // again. The signature itself is untouched, so only the header's position is at
             // fault.
             return text.substr(0, text.size() - 2) + "Extra:1\r\n\r\n";
         },
         "Received unverified signed message type: DWP/1.0 ACK"},
        {"unsigned", true, [](DWHmac&) { return head("DWP/1.0 ACK"); },
         "Asked to verify an unsequenced message!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DWTestLog::clearCaptured();
        DWTest::Listener listener;
        DWNetTcpSocket* far = nullptr;
        auto connection = open(listener, far);
        ASSERT_NE(nullptr, far);
        Probe::installKey(*connection, S_KEY);
        DWHmac node(S_KEY);
        DWData message;
        // The opening message tells the agent the node's number, so it must be accepted before the
        // second message can be judged. The key has to be installed by then.
        Probe::feed(*connection, signedBy(node, "DWP/1.0 AUTH_STATUS"));
        ASSERT_TRUE(connection->receive(message));
        if (c.agentSignsFirst) {
            connection->send(head("DWP/1.0 STAT"));
            DWData sent;
            std::string raw;
            // A result of 0 means the message is still incomplete, so bytes are added until it
            // parses. Verifying it afterwards gives the node the agent's number, which its next
            // message has to follow.
            while (DWData::deserialize(raw, sent, false) == 0) {
                const std::string more = readRaw(far, 1);
                if (more.empty()) break;
                raw += more;
            }
            EXPECT_TRUE(node.verifyMessage(raw, sent)) << raw;
        }
        Probe::feed(*connection, c.second(node));
        const bool passed = connection->receive(message);
        EXPECT_EQ(*c.logged == 0, passed) << DWTestLog::capturedText();
        EXPECT_EQ(passed, connection->getSocket() != nullptr);
        // A reset also ends the signed state, so the socket and the signature check must agree
        // with the outcome.
        EXPECT_EQ(passed, connection->isSigned());
        if (*c.logged) {
            EXPECT_TRUE(DWTestLog::loggedText(c.logged)) << DWTestLog::capturedText();
        }
    }
}

// The agent's own messages once signed: "Sseq" first, then "Rseq" counting up from the node's.
TEST_F(CLIControlPlaneConnectionTest, OutgoingMessagesCarrySseqThenRseq) {
    DWTest::Listener listener;
    DWNetTcpSocket* far = nullptr;
    auto c = open(listener, far);
    ASSERT_NE(nullptr, far);
    Probe::installKey(*c, S_KEY);
    DWHmac node(S_KEY);
    std::string opening = head("DWP/1.0 AUTH_STATUS");
    node.sign(opening);
    Probe::feed(*c, opening);
    DWData message;
    ASSERT_TRUE(c->receive(message));
    // The node's own starting number, from which the agent's later "Rseq" values are counted.
    const uint32_t nodeStart = DWStringToUnsigned(message.getHeader("Sseq"));
    for (int i = 0; i < 3; ++i) c->send(head("DWP/1.0 STAT"));
    std::string wire;
    std::vector<DWData> sent;
    for (size_t at = 0; sent.size() < 3;) {
        const std::string more = readRaw(far, 1);
        if (more.empty()) break;
        wire += more;
        DWData one;
        // One read may hold several messages or part of one. The offset at moves only past
        // complete ones, and exactly those bytes are verified, since neighbouring bytes would not
        // belong to the signature.
        while (size_t used = DWData::deserialize(std::string_view(wire).substr(at), one, false)) {
            EXPECT_TRUE(node.verifyMessage(wire.substr(at, used), one));
            sent.push_back(one);
            at += used;
        }
    }
    ASSERT_EQ(3u, sent.size()) << wire;
    EXPECT_TRUE(sent[0].hasHeader("Sseq"));
    EXPECT_EQ(std::to_string(nodeStart), sent[1].getHeader("Rseq"));
    // If the node opened with 7, the agent's first message carries its own "Sseq", the second
    // "Rseq" 7 and the third "Rseq" 8.
    EXPECT_EQ(std::to_string(nodeStart + 1), sent[2].getHeader("Rseq"));
}

// On a plain connection a key-bearing AUTH_STATUS installs nothing and shuts nothing down.
TEST_F(CLIControlPlaneConnectionTest, PlainConnectionTakesNoKey) {
    DWTest::Listener listener;
    DWNetTcpSocket* far = nullptr;
    auto c = open(listener, far);
    ASSERT_NE(nullptr, far);
    sendRaw(far, head("DWP/1.0 AUTH_STATUS",
                      "IP:1.2.3.4\r\nShutdownSSL:true\r\nPickle:" + S_KEY + "\r\n"));
    EXPECT_EQ((std::vector<std::string>{"DWP/1.0 AUTH_STATUS"}), receiveAll(*c, 1));
    EXPECT_FALSE(c->isSigned());
    EXPECT_FALSE(DWTestLog::loggedText("CN agreed to shutting SSL down now"));
    c->send(head("DWP/1.0 STAT"));
    // Comparing the exact bytes shows that no number or signature was added.
    EXPECT_EQ(head("DWP/1.0 STAT"), readRaw(far, head("DWP/1.0 STAT").size()));
}

// Secret values never reach the log; URLs are masked.
TEST_F(CLIControlPlaneConnectionTest, TraceLinesHideSecretsAndMaskUrls) {
    const std::string token = "tok3n-SECRET";
    // The header names are in lower case, so hiding must not depend on their spelling. The token
    // also sits inside the URL's query, and NumResults is there to show that harmless values stay
    // readable.
    const std::string search = head(
        "DWP/1.0 CLI_CN_SEARCH2",
        "auth:" + token + "\r\nurl:http://h.example/f.bin?key=" + token + "\r\nNumResults:5\r\n");
    DWTest::Listener listener;
    DWNetTcpSocket* far = nullptr;
    auto c = open(listener, far);
    ASSERT_NE(nullptr, far);
    DWTestLog::clearCaptured();
    c->send(search);
    readRaw(far, search.size());
    // The unfinished "DWP/1.0 PART" stays in the receive buffer, so that the reset has unprocessed
    // data to log.
    sendRaw(far, head("DWP/1.0 AUTH_STATUS", "Pickle:" + S_KEY + "\r\n") + "DWP/1.0 PART");
    receiveAll(*c, 1);
    // The far end stops reading: what is queued stays unsent until the reset.
    for (int i = 0; i < 64; ++i) c->send(search + std::string(262144, ' '));
    // At least 64 * 262144 bytes (16 MiB) were queued with nobody reading, more than the sockets
    // take, so the reset also logs unsent data. That text holds the token as well.
    c->reset();
    const std::string text = DWTestLog::capturedText();
    for (const char* line : {"Buffered for sending to '", "Deserialized from '", "Unsent data to '",
                             "Clearing unprocessed data from '"})
        EXPECT_TRUE(DWTestLog::loggedText(line)) << line;
    EXPECT_EQ(std::string::npos, text.find(token));
    EXPECT_EQ(std::string::npos, text.find(S_KEY));
    EXPECT_NE(std::string::npos, text.find("NumResults:5"));

    // A secret loses its value but keeps its name, a URL goes through the masking function, and
    // other headers pass unchanged, even without a final line end.
    EXPECT_EQ("Auth:\r\nUrl:" + DWMaskUrlForLog("http://x/?a=1") + "\r\nB:2",
              CLIControlPlaneConnection::textForLog("Auth:zz\r\nUrl:http://x/?a=1\r\nB:2"));
}

// Only a host ending exactly in ":443" uses TLS; sending without a socket drops the text.
TEST_F(CLIControlPlaneConnectionTest, TlsOnlyForPort443) {
    const std::string dir = DWTest::makeTempDir("tls");
    ASSERT_TRUE(makeNodeCertificate(dir));
    DWNetSslContext* context = trustingContext(dir);
    ASSERT_NE(nullptr, context);
    // The text ":4430" contains ":443", so a check that merely searched for it would choose TLS
    // here. The real context passed in leaves the port as the deciding factor.
    DWNetTcpPort* port = DWNetTcpPortOpen("127.0.0.1:4430");
    if (!port) {
        // The skip below returns from the test at once, so the context has to be released first.
        DWNetSslDestroyContext(context);
        GTEST_SKIP() << "port 4430 is taken";
    }
    {
        CLIControlPlaneConnection c(nullptr, "127.0.0.1:4430", context);
        DWNetTcpSocket* far = nullptr;
        // Polls for at most 20000 * 500 microseconds, about 10 seconds.
        for (int i = 0; i < 20000 && !far; ++i) {
            far = DWNetTcpPortAccept(port);
            if (!far) usleep(500);
        }
        ASSERT_NE(nullptr, far);
        c.send(head("DWP/1.0 STAT"));
        EXPECT_EQ(head("DWP/1.0 STAT"), readRaw(far, head("DWP/1.0 STAT").size()));
        EXPECT_FALSE(DWNetTcpSocketIsSsl(c.getSocket()));
        DWNetTcpSocketClose(far);
    }
    DWNetTcpPortClose(port);
    DWNetSslDestroyContext(context);

    // Nobody listens on the port any more, and the reset makes sure there is no socket, however
    // far the attempt got.
    CLIControlPlaneConnection closed(nullptr, "127.0.0.1:4430", nullptr);
    closed.reset();
    DWTestLog::clearCaptured();
    closed.send(head("DWP/1.0 STAT"));
    EXPECT_TRUE(DWTestLog::loggedText("Trying to send '"));
    EXPECT_EQ(0u, closed.pendingSendBytes());
    EXPECT_FALSE(closed.update());
    EXPECT_TRUE(DWTestLog::loggedText("Socket is NULL and cannot be updated"));
}

// Through squid's CONNECT the node takes the login as it would a direct one.
TEST_F(CLIControlPlaneConnectionTest, LoginThroughSquidConnect) {
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(node.start(DWTest::makeTempDir("cn"), S_NODE_SCRIPT)) << node.output();
    DWTest::SquidPeer squid;
    if (!squid.start(DWTest::makeTempDir("squid"), "http_access allow all\n"))
        GTEST_SKIP() << "squid not available";
    CLIConfig config("", false);
    CLIGlobalData global(config);
    // The callback supplies squid's address as the proxy, so the test doesn't depend on the
    // machine's own proxy settings.
    CLIProxyManager proxies(config, global, [&] { return squid.address(); });
    CLIControlPlaneConnection c(&proxies, node.address(), nullptr);
    EXPECT_TRUE(c.usesProxy());
    c.send(head("DWP/1.0 CLI_CN_LOGIN", "Guid:" + std::string(32, 'e') + "\r\n"));
    EXPECT_EQ((std::vector<std::string>{"DWP/1.0 AUTH_STATUS"}), receiveAll(c, 1));
    EXPECT_NE(std::string::npos, node.state().find(std::string(32, 'e')));
    squid.stop();  // its access log is written out
    EXPECT_NE(std::string::npos, squid.accessLog().find("CONNECT " + node.address()))
        << squid.accessLog();
}

// Over TLS to port 443 (root): the key comes with the AUTH_STATUS, TLS ends, every message is
// signed; a node message that skips a number resets. A certificate whose name does not match
// gives no connection, so no key.
TEST_F(CLIControlPlaneConnectionTest, AsRootKeyOnlyOverACheckedTlsConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
    const std::string dir = DWTest::makeTempDir("tls");
    ASSERT_TRUE(makeNodeCertificate(dir));
    DWTest::ControlNodePeer node;
    ASSERT_TRUE(
        node.start(dir, S_NODE_SCRIPT,
                   {"--cert", dir + "/node.pem", "--key", dir + "/node.key", "--tls-port", "443"}))
        << node.output();
    // The client chooses TLS by this port number, so a node listening elsewhere would make the
    // rest meaningless.
    ASSERT_EQ(443, node.tlsPort());
    DWNetSslContext* context = trustingContext(dir);
    ASSERT_NE(nullptr, context);

    const std::string guid(32, 'a');
    {
        CLIControlPlaneConnection c(nullptr, "127.0.0.1:443", context);
        c.send(head("DWP/1.0 CLI_CN_LOGIN", "Guid:" + guid + "\r\n"));
        EXPECT_EQ((std::vector<std::string>{"DWP/1.0 AUTH_STATUS"}), receiveAll(c, 1));
        EXPECT_TRUE(DWTestLog::loggedText("CN agreed to shutting SSL down now, so we will."));
        EXPECT_TRUE(c.isSigned());
        // TLS has ended but the same socket stays open; from here on the signatures protect the
        // messages.
        EXPECT_FALSE(DWNetTcpSocketIsSsl(c.getSocket()));
        c.send(head("DWP/1.0 STAT"));
        EXPECT_EQ((std::vector<std::string>{"DWP/1.0 ACK"}), receiveAll(c, 1));
        EXPECT_NE(std::string::npos, node.state().find("\"signed\": true"));
        // The 200 says only that the node took the order to send with a skipped number; the
        // refusal happens on the agent's side and shows in the checks below.
        EXPECT_EQ(200, node.send(guid, "DWP/1.0 CN_CLI_RECONNECT", "skip"));
        EXPECT_EQ(std::vector<std::string>{}, receiveAll(c, 0, false));
        EXPECT_TRUE(DWTestLog::loggedText("Out of sequence message detected, expect: "));
        EXPECT_EQ(nullptr, c.getSocket());
    }
    {
        // The first connection logged the line about shutting SSL down, which must be absent for
        // this one.
        DWTestLog::clearCaptured();
        // Aims at the same node under a name the certificate doesn't list, so the name is what
        // makes the check fail.
        CLIControlPlaneConnection c(nullptr, "localhost:443", context);
        c.send(head("DWP/1.0 CLI_CN_LOGIN", "Guid:" + std::string(32, 'b') + "\r\n"));
        EXPECT_EQ(std::vector<std::string>{}, receiveAll(c, 0, false));
        EXPECT_FALSE(c.isSigned());
        EXPECT_FALSE(DWTestLog::loggedText("CN agreed to shutting SSL down now"));
    }
    // Both connections have left their blocks by now, so nothing still uses the context.
    DWNetSslDestroyContext(context);
}

}  // namespace
