// One UPnP attempt: the texts it sends, the description parse, discovery on virtual time with
// answers sent from the gateway's address, descriptions and port-mapping answers from a python3
// http.server host, and the whole attempt against miniupnpd in a gateway namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIUPnPRequest.h"
#include "DWClock.h"
#include "DWData.h"
#include "DWStrUtils.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

const std::string S_GATEWAY_SCRIPT =
    std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/upnp_gateway.py";
using G = CLIGlobalData;

// Loopback addresses of this test program alone, so that programs running beside it never see
// its datagrams: ctest runs each case as a process of its own, and two of them whose pids met in
// one octet took each other's gateway answers (the sockets on the search port share it).
std::string loopback(int last) {
    const int pid = static_cast<int>(getpid());
    return "127." + std::to_string(64 + pid / 250 % 128) + "." + std::to_string(pid % 250) + "." +
           std::to_string(last);
}

const char* const S_DESCRIPTION_HEAD =
    "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:"
    "InternetGatewayDevice:1</deviceType><serviceList><service><serviceType>urn:schemas-upnp-"
    "org:service:Layer3Forwarding:1</serviceType><controlURL>/ctl/L3F</controlURL></service>";

// A description whose WANIPConnection service is given by the text between <service> tags.
std::string description(const std::string& wanService, const std::string& version = "1") {
    return std::string(S_DESCRIPTION_HEAD) +
           "<service><serviceType>urn:schemas-upnp-org:service:" + "WANIPConnection:" + version +
           "</serviceType>" + wanService + "</service></serviceList></device></root>";
}

// Sends SSDP answers from a UDP socket bound to the gateway's address.
class GatewayAnswers {
public:
    explicit GatewayAnswers(const std::string& ip) {
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        m_bound = ::bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~GatewayAnswers() { ::close(m_socket); }
    bool bound() const { return m_bound; }
    void send(const std::string& to, const std::string& datagram) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(CLIUPnPRequest::S_BROADCAST_PORT);
        inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
        ::sendto(m_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
    }
    static std::string answer(const std::string& location) {
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
               "LOCATION: " +
               location + "\r\nSERVER: test/1 UPnP/1.0\r\n\r\n";
    }

private:
    int m_socket = -1;
    bool m_bound = false;
};

// The description host of upnp_gateway.py on the gateway's loopback address.
class DescriptionHost {
public:
    bool start(const std::string& ip, const std::vector<std::string>& statuses = {}) {
        folder = DWTest::makeTempDir("upnp");
        std::vector<std::string> argv = {
            "python3",  S_GATEWAY_SCRIPT, "serve",       "--host",        ip,
            "--folder", folder,           "--port-file", folder + "/port"};
        for (const std::string& status : statuses) {
            argv.push_back("--status");
            argv.push_back(status);
        }
        if (!m_process.start(argv, folder + "/output")) return false;
        for (int i = 0; i < 1500; ++i) {
            const std::string port = DWTest::readFile(folder + "/port");
            if (!port.empty()) {
                base = "http://" + ip + ":" + port;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void put(const std::string& name, const std::string& body) {
        DWTest::writeFile(folder + "/" + name, body);
    }
    // The recorded requests, oldest first: the head as received (names lower-case) and the body.
    struct Request {
        DWData head;
        std::string body;
        std::string method() const { return part(0); }
        std::string target() const { return part(1); }
        std::string version() const { return part(2); }
        std::string part(size_t i) const {
            std::vector<std::string> parts;
            DWSplitList(parts, head.getStartLine(), " ", false, false);
            return i < parts.size() ? parts[i] : std::string();
        }
    };
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (int n = 1;; ++n) {
            const std::string text = DWTest::readFile(folder + "/request-" + std::to_string(n));
            if (text.empty()) return out;
            Request request;
            request.body = text.substr(request.head.deserialize(text, true));
            out.push_back(request);
        }
    }

    std::string folder;
    std::string base;

private:
    DWTest::ChildProcess m_process;
};

class UPnPRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
        global.setBool(G::upnpAvailable, false);
        global.setBool(G::upnpSucceeded, false);
    }
    std::unique_ptr<CLIUPnPRequest> make(uint16_t port = 4500) {
        return std::make_unique<CLIUPnPRequest>(&global, local, gateway, port, clock.clock());
    }
    // Steps the attempt (real time for its transfers, the test clock stands still) until it is
    // over or the condition holds; false on neither within the deadline.
    bool stepUntil(CLIUPnPRequest& request, const std::function<bool()>& condition,
                   bool* over = nullptr) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DWTest::scaledMs(30000));
        while (std::chrono::steady_clock::now() < end) {
            if (request.update()) {
                if (over) *over = true;
                return true;
            }
            if (condition && condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool stepUntilOver(CLIUPnPRequest& request) {
        bool over = false;
        return stepUntil(request, nullptr, &over) && over;
    }
    // Opens the port (first update) and has the gateway answer with that Location.
    void discover(CLIUPnPRequest& request, const std::string& location) {
        ASSERT_FALSE(request.update());
        ASSERT_TRUE(answers.bound());
        answers.send(local, GatewayAnswers::answer(location));
        ASSERT_TRUE(stepUntil(
            request, [] { return DWTestLog::countLogged("Received UPnP description URL '") > 0; }));
    }

    CLIConfig config{"", false};
    CLIGlobalData global{config};
    DWManualClock clock;
    std::string local = loopback(2);
    std::string gateway = loopback(1);
    GatewayAnswers answers{loopback(1)};
};

TEST_F(UPnPRequestTest, TextsAreSentByteForByte) {
    EXPECT_EQ(
        "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nST:upnp:rootdevice\r\n"
        "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n",
        CLIUPnPRequest::searchText(true));
    EXPECT_EQ(
        "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
        "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n",
        CLIUPnPRequest::searchText(false));
    EXPECT_EQ(
        "GET /rootDesc.xml HTTP/1.1\r\nHost: 10.0.0.1:5431\r\n"
        "Accept: text/xml, application/xml\r\n"
        "User-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows NT/5.1)\r\n"
        "Connection: Keep-Alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n",
        CLIUPnPRequest::descriptionRequest("10.0.0.1:5431", "/rootDesc.xml", true));
    EXPECT_EQ("GET /rootDesc.xml HTTP/1.0\r\nHost: 10.0.0.1:5431\r\n\r\n",
              CLIUPnPRequest::descriptionRequest("10.0.0.1:5431", "/rootDesc.xml", false));
    const std::string dt = " xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=";
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><SOAP-ENV:Body>"
        "<m:AddPortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
        "<NewRemoteHost" +
        dt +
        "\"string\"></NewRemoteHost>"
        "<NewExternalPort" +
        dt +
        "\"ui2\">4500</NewExternalPort>"
        "<NewProtocol" +
        dt +
        "\"string\">TCP</NewProtocol>"
        "<NewInternalPort" +
        dt +
        "\"ui2\">4500</NewInternalPort>"
        "<NewInternalClient" +
        dt +
        "\"string\">10.0.0.7</NewInternalClient>"
        "<NewEnabled" +
        dt +
        "\"boolean\">1</NewEnabled>"
        "<NewPortMappingDescription" +
        dt +
        "\"string\">Driftwing</NewPortMappingDescription>"
        "<NewLeaseDuration" +
        dt +
        "\"ui4\">0</NewLeaseDuration>"
        "</m:AddPortMapping></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n\r\n";
    EXPECT_EQ(body, CLIUPnPRequest::portMappingBody(4500, "10.0.0.7"));
    const std::string length = std::to_string(body.size());
    EXPECT_EQ(
        "POST /ctl/IPConn HTTP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
        "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
        "Host: 10.0.0.1\r\nContent-Length: " +
            length + "\r\n\r\n" + body,
        CLIUPnPRequest::portMappingRequest("/ctl/IPConn", "10.0.0.1", body, false));
    EXPECT_EQ(
        "M-POST /ctl/IPConn HTTP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
        "MAN: \"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01\r\n"
        "01-SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
        "Host: 10.0.0.1\r\nContent-Length: " +
            length + "\r\n\r\n" + body,
        CLIUPnPRequest::portMappingRequest("/ctl/IPConn", "10.0.0.1", body, true));
}

TEST_F(UPnPRequestTest, ControlPathOfTheWanIpConnectionService) {
    struct Case {
        std::string text;
        bool found;
        std::string pathOrReason;
    } cases[] = {
        {description("<controlURL>/ctl/IPConn</controlURL>"), true, "/ctl/IPConn"},
        // Tags in any case; the path as written.
        {description("<ControlUrl>/Ctl/IpConn</CONTROLURL>"), true, "/Ctl/IpConn"},
        {std::string(S_DESCRIPTION_HEAD) +
             "<SERVICE><SERVICETYPE>URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1</SERVICETYPE>"
             "<SCPDURL>/x</SCPDURL><CONTROLURL>/UP/Ctl</CONTROLURL></SERVICE>",
         true, "/UP/Ctl"},
        // The Layer3Forwarding service's URL before it is not taken.
        {description("<SCPDURL>/wan.xml</SCPDURL>"), false, "can't find <controlURL>"},
        {"<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/ctl/IPConn",
         false, "can't find </controlURL>"},
        {"<root><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/c</controlURL></root>",
         false, "can't find <service>"},
        {std::string(S_DESCRIPTION_HEAD) + "</serviceList></device></root>", false,
         "can't find <serviceType>"},
        {description("<controlURL>/ctl/IPConn</controlURL>", "2"), false,
         "can't find <serviceType>"},
        {"", false, "can't find <serviceType>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = "unchanged", reason;
        EXPECT_EQ(c.found, CLIUPnPRequest::findControlPath(c.text, path, reason));
        EXPECT_EQ(c.pathOrReason, c.found ? path : reason);
    }
}

// Six searches a second apart, then the end; answers from other addresses and answers without a
// usable Location do not stop the search.
TEST_F(UPnPRequestTest, DiscoveryOnVirtualTime) {
    auto request = make();
    ASSERT_FALSE(request->update());
    EXPECT_TRUE(DWTestLog::loggedText("Opened UPnP broadcast port to '" + local +
                                      ":5000', searching 6 times for an ICD."));
    EXPECT_EQ(1u, DWTestLog::countLogged("Sending UPnP broadcast"));
    ASSERT_FALSE(request->update());
    EXPECT_EQ(1u, DWTestLog::countLogged("Sending UPnP broadcast"));  // one a second

    GatewayAnswers stranger(loopback(9));
    ASSERT_TRUE(stranger.bound());
    stranger.send(local, GatewayAnswers::answer("http://" + loopback(9) + ":80/d.xml"));
    answers.send(local, GatewayAnswers::answer("not a url"));
    answers.send(local, "HTTP/1.1 200 OK\r\nLOCATION: http://x/\r\n");  // no empty line
    ASSERT_TRUE(stepUntil(*request, [] {
        return DWTestLog::countLogged("Unable to deserialize UPnP response from '") > 0;
    }));
    EXPECT_TRUE(
        DWTestLog::loggedText("Received UPnP broadcast response from '" + loopback(9) + ":"));
    EXPECT_TRUE(DWTestLog::loggedText("Received invalid Location 'not a url' in UPnP response"));

    for (int i = 2; i <= 6; ++i) {
        clock.advance(CLIUPnPRequest::S_SEARCH_INTERVAL_USEC + 1);
        ASSERT_FALSE(request->update());
        EXPECT_EQ(static_cast<size_t>(i), DWTestLog::countLogged("Sending UPnP broadcast"));
    }
    EXPECT_FALSE(DWTestLog::loggedText("Can't find UPnP gateway."));
    clock.advance(CLIUPnPRequest::S_SEARCH_INTERVAL_USEC + 1);
    EXPECT_TRUE(request->update());
    EXPECT_TRUE(DWTestLog::loggedText("Can't find UPnP gateway."));
    EXPECT_EQ(6u, DWTestLog::countLogged("Sending UPnP broadcast"));
    EXPECT_FALSE(global.test(G::upnpAvailable));
}

TEST_F(UPnPRequestTest, APortThatCannotBeOpenedCancels) {
    local = "192.0.2.77";  // no interface has it
    auto request = make();
    EXPECT_TRUE(request->update());
    EXPECT_TRUE(DWTestLog::loggedText(
        "Unable to open UPnP broadcast port '192.0.2.77:5000', cancelling UPnP."));
}

// A mixed-case controlURL is found and its path kept; the POST's 500 brings the M-POST, whose
// 200 ends the attempt.
TEST_F(UPnPRequestTest, DescriptionThenPostThenMPost) {
    DescriptionHost host;
    ASSERT_TRUE(host.start(gateway, {"POST=500"})) << DWTest::readFile(host.folder + "/output");
    host.put("rootDesc.xml", description("<ControlURL>/Ctl/IPConn</ControlURL>"));
    auto request = make(4711);
    discover(*request, host.base + "/rootDesc.xml");
    ASSERT_TRUE(stepUntilOver(*request));
    EXPECT_TRUE(global.test(G::upnpAvailable));
    EXPECT_TRUE(global.test(G::upnpSucceeded));
    EXPECT_TRUE(DWTestLog::loggedText("Found port-mapping URL '" + host.base +
                                      "/Ctl/IPConn', attempting to add port."));
    EXPECT_TRUE(DWTestLog::loggedText("Failed to open port, replied 'HTTP/1.1 500 "));
    EXPECT_TRUE(DWTestLog::loggedText("Successfully opened port"));

    const auto requests = host.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("GET", requests[0].method());
    EXPECT_EQ("/rootDesc.xml", requests[0].target());
    EXPECT_EQ("HTTP/1.1", requests[0].version());
    EXPECT_EQ("Mozilla/4.0 (compatible; UPnP/1.0; Windows NT/5.1)",
              requests[0].head.getHeader("user-agent"));
    const std::string body = CLIUPnPRequest::portMappingBody(4711, local);
    const std::string action = "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"";
    EXPECT_EQ("POST", requests[1].method());
    EXPECT_EQ("M-POST", requests[2].method());
    for (size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ("/Ctl/IPConn", requests[i].target());
        EXPECT_EQ(body, requests[i].body);
        EXPECT_EQ(gateway, requests[i].head.getHeader("host"));
        EXPECT_EQ(std::to_string(body.size()), requests[i].head.getHeader("content-length"));
        EXPECT_EQ("text/xml; charset=\"utf-8\"", requests[i].head.getHeader("content-type"));
    }
    EXPECT_EQ(action, requests[1].head.getHeader("soapaction"));
    EXPECT_EQ(action, requests[2].head.getHeader("01-soapaction"));
    EXPECT_EQ("\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01",
              requests[2].head.getHeader("man"));
}

// Both requests of each phase are spent before the attempt ends.
TEST_F(UPnPRequestTest, AttemptsEndWhenTheirRequestsRunDry) {
    struct Case {
        const char* name;
        std::string description;  // empty: none served (404)
        std::vector<std::string> statuses;
        const char* last;
        size_t requests;
    } cases[] = {
        {"no description", "", {}, "Unable to download UPnP description, aborting.", 2},
        {"no control URL",
         description("<SCPDURL>/x</SCPDURL>"),
         {},
         "Unable to add port mapping because can't find <controlURL>, aborting.",
         1},
        {"both refused",
         description("<controlURL>/c</controlURL>"),
         {"POST=500", "M-POST=501"},
         "Unable to set port mapping, aborting.",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::clearCaptured();
        DescriptionHost host;
        ASSERT_TRUE(host.start(gateway, c.statuses));
        if (!c.description.empty()) host.put("d.xml", c.description);
        auto request = make();
        discover(*request, host.base + "/d.xml");
        ASSERT_TRUE(stepUntilOver(*request));
        EXPECT_TRUE(DWTestLog::loggedText(c.last)) << DWTestLog::capturedText();
        EXPECT_FALSE(global.test(G::upnpSucceeded));
        EXPECT_EQ(!c.description.empty(), global.test(G::upnpAvailable));
        const auto requests = host.requests();
        EXPECT_EQ(c.requests, requests.size()) << DWTestLog::capturedText();
        if (c.description.empty() && requests.size() == 2) {
            EXPECT_EQ("HTTP/1.0", requests[1].version());
        }
        global.setBool(G::upnpAvailable, false);
    }
}

// Nothing answers on the gateway's port: the first request times out after 5 s, the second is
// tried.
TEST_F(UPnPRequestTest, ADescriptionRequestTimesOut) {
    DWTest::ChildProcess silent;
    const std::string folder = DWTest::makeTempDir("silent");
    ASSERT_TRUE(silent.start({"python3", "-c",
                              "import socket,sys,time\ns=socket.socket()\ns.bind(('" + gateway +
                                  "',0))\ns.listen(8)\nopen('" + folder +
                                  "/port','w').write(str(s.getsockname()[1]))\ntime.sleep(300)\n"},
                             folder + "/output"));
    std::string port;
    for (int waited = 0; waited < DWTest::scaledMs(60000) && port.empty(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = DWTest::readFile(folder + "/port");
    }
    ASSERT_FALSE(port.empty());
    auto request = make();
    discover(*request, "http://" + gateway + ":" + port + "/d.xml");
    ASSERT_TRUE(stepUntil(*request, [] {
        return DWTestLog::countLogged("Attempting to download description from '") == 1;
    }));
    EXPECT_FALSE(request->update());
    clock.advance(CLIUPnPRequest::S_DESCRIPTION_TIMEOUT_USEC + 1);
    EXPECT_FALSE(request->update());
    EXPECT_TRUE(DWTestLog::loggedText("Attempt to contact UPnP ICG timed out, trying again."));
    EXPECT_FALSE(request->update());
    EXPECT_EQ(2u, DWTestLog::countLogged("Attempting to download description from '"));
}

// A network namespace whose thread runs the attempt: the agent's side of the lab.
bool inNamespace(const std::string& ns, const std::function<void()>& body) {
    bool entered = false;
    std::thread worker([&] {
        const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
        if (target < 0) return;
        entered = ::setns(target, CLONE_NEWNET) == 0;
        ::close(target);
        if (entered) body();
    });
    worker.join();
    return entered;
}

// The whole attempt against miniupnpd: it finds the gateway, reads its description and maps the
// port, which upnpc then lists under our description.
TEST_F(UPnPRequestTest, MapsThePortOnMiniupnpd) {
    if (geteuid() != 0 || !DWTest::haveProgram("miniupnpd") || !DWTest::haveProgram("upnpc") ||
        !DWTest::haveProgram("nft"))
        GTEST_SKIP() << "needs root, miniupnpd, upnpc and nft";
    const std::string tag = "up" + std::to_string(getpid());
    const std::string folder = DWTest::makeTempDir("lab");
    int status = 0;
    const std::string lab =
        DWTest::runAndCapture({"python3", S_GATEWAY_SCRIPT, "lab", "up", tag, folder}, &status);
    struct Down {
        std::string tag;
        ~Down() { DWTest::runAndCapture({"python3", S_GATEWAY_SCRIPT, "lab", "down", tag}); }
    } down{tag};
    ASSERT_EQ(0, status) << lab;
    // miniupnpd listens once its log says so.
    for (int i = 0; i < 1500; ++i) {
        if (DWTest::readFile(folder + "/miniupnpd.log").find("HTTP listening on port") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    local = "10.57.0.2";
    gateway = "10.57.0.1";
    bool over = false;
    ASSERT_TRUE(inNamespace(tag + "h", [&] {
        CLIUPnPRequest request(&global, local, gateway, 4567);  // the system clock
        over = stepUntilOver(request);
    }));
    ASSERT_TRUE(over) << DWTestLog::capturedText();
    EXPECT_TRUE(global.test(G::upnpAvailable));
    EXPECT_TRUE(global.test(G::upnpSucceeded))
        << DWTestLog::capturedText() << DWTest::readFile(folder + "/miniupnpd.log");
    const std::string listed =
        DWTest::runAndCapture({"ip", "netns", "exec", tag + "h", "upnpc", "-l"});
    EXPECT_NE(std::string::npos, listed.find("TCP  4567->10.57.0.2:4567  'Driftwing'")) << listed;
}

}  // namespace
