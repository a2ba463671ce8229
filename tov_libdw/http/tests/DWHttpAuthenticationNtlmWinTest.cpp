// The NTLM handshake end to end, against real peers: a python3 plain proxy that answers with a
// fixed challenge or through a GSS-API NTLM acceptor (which checks the NTLMv2 proof against its
// user file), and squid with its fake NTLM helper for the CONNECT tunnel and the plain proxy.
#include "DWHttpAuthenticationNtlmWin.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DWHttpAuthentication.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWProxyType.h"
#include "DWUrlCredentialsManager.h"
#include "TestCertificates.h"
#include "TestLog.h"
#include "TestSupport.h"

// gss-ntlmssp keeps the digests it fetched from OpenSSL for the life of the process, which the
// leak checker reports at exit; our own allocations stay checked. OpenSSL keeps no frame
// pointers, so only the slow unwinder sees the library under it.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
// The sanitizer runtime finds both hooks by their exact C names, so renaming one or dropping
// extern "C" silently loses its setting. Nothing in the program calls them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:gssntlmssp.so\n";
}

namespace {

using Method = DWHttpRequest::HttpMethod;
using Version = DWHttpRequest::HttpVersion;

// A plain HTTP proxy on one port that never forwards: a request without NTLM gets a 407
// offering NTLM and Basic; a type 1 gets a 407 with the challenge; a type 3 gets 200 ("fixed":
// any answer; "gss": the acceptor's verdict, 403 on refusal) whose body names the user. Each
// request's head and body size go to the log file as one JSON line.
const char* const S_PROXY_SCRIPT = R"PY(
import base64, json, socket, struct, sys, threading
mode, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
if mode == "gss":
    import gssapi
    NTLMSSP = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")

def record(entry):
    with lock, open(log, "a") as f:
        f.write(json.dumps(entry) + "\n")

def fixed_challenge():
    name = "DOMAIN".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(name)) + name + struct.pack("<HH", 0, 0)
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), 56) +
            struct.pack("<I", 0xa2898205) + bytes.fromhex("0123456789abcdef") + b"\0" * 8 +
            struct.pack("<HHI", len(info), len(info), 56 + len(name)) + b"\x06\x01\xb1\x1d\0\0\0\x0f" +
            name + info)

def reply(conn, status, headers, body):
    head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(body))
    head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    conn.sendall(head.encode() + body)

def handle(conn, number):
    f = conn.makefile("rb")
    context = None
    while True:
        lines = []
        while True:
            line = f.readline()
            if not line:
                return
            lines.append(line)
            if line in (b"\r\n", b"\n"):
                break
        head = b"".join(lines).decode("latin-1")
        headers = {}
        for line in head.split("\r\n")[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        body = f.read(length) if length else b""
        record({"conn": number, "head": head, "body": len(body)})
        auth = headers.get("proxy-authorization", "")
        if not auth.startswith("NTLM "):
            reply(conn, 407, [("Proxy-Authenticate", "NTLM"),
                              ("Proxy-Authenticate", 'Basic realm="x"')], b"")
            continue
        token = base64.b64decode(auth[5:])
        if token[8] == 1:
            if mode == "gss":
                creds = gssapi.Credentials(usage="accept", mechs=[NTLMSSP])
                context = gssapi.SecurityContext(creds=creds, usage="accept")
                out = context.step(token)
            else:
                out = fixed_challenge()
            reply(conn, 407, [("Proxy-Authenticate", "NTLM " + base64.b64encode(out).decode())],
                  b"")
            continue
        user = "anyone"
        if mode == "gss":
            try:
                context.step(token)
                user = str(context.initiator_name).rstrip("\0")
            except Exception as e:
                reply(conn, 403, [], ("refused: %s" % e).encode())
                continue
        reply(conn, 200, [], ("user=%s body=%d" % (user, len(body))).encode())

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(8)
number = 0
while True:
    conn, _ = server.accept()
    number += 1
    threading.Thread(target=handle, args=(conn, number), daemon=True).start()
)PY";

// Owns what the tests share: one scratch folder, made once for the suite, which is also the
// current folder of the whole process while the suite runs. Each test starts its own peers on
// fresh ports, so no proxy or broker state passes from one test to the next.
class DWHttpNtlmPeers : public ::testing::Test {
protected:
    // Stays empty when the folder can't be made; SetUp then skips each test, and the suite
    // teardown has nothing to delete.
    static std::string s_dir;
    static std::string s_oldDir;
    // True only when openssl is present and the certificate was made. Tests that need the TLS peer
    // skip on false, while the plain proxy tests run without it.
    static bool s_haveCert;

    // Probes whether a command works, dropping its output. The status starts at -1, so a command
    // that never reports one counts as failed.
    static bool run(const std::vector<std::string>& argv) {
        int status = -1;
        DWTest::runAndCapture(argv, &status);
        return status == 0;
    }

    static void SetUpTestSuite() {
        // squid works as its own user when started as root: the folder must be open to it.
        char templ[] = "/tmp/dwntlm-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        if (!mkdtemp(templ)) return;
        s_dir = templ;
        // mkdtemp creates the folder with mode 0700, which would shut out squid's own user; chmod,
        // unlike a creation mode, is not cut down by the umask.
        chmod(s_dir.c_str(), 0777);
        char cwd[PATH_MAX];
        // Taken before the chdir below so that teardown can go back; the root folder stands in
        // when the current one can't be read.
        s_oldDir = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        // The broker's TLS context reads its trust file from the current folder.
        if (chdir(s_dir.c_str()) != 0) return;
        // Relative names resolve inside s_dir from here on, so these writes have to come after the
        // chdir.
        DWTest::writeFile("proxy.py", S_PROXY_SCRIPT);
        s_haveCert = DWTest::haveProgram("openssl") &&
                     DWTest::makeSelfSigned({.certPath = s_dir + "/cert.pem",
                                             .keyPath = s_dir + "/key.pem",
                                             .subject = "/CN=localhost",
                                             .altNames = "DNS:localhost",
                                             .days = 30});
        // A self-signed certificate is its own root, so a plain copy serves as the trust file. The
        // squid test also downloads this file as its known body.
        if (s_haveCert) DWTest::writeFile("root.pem", DWTest::readFile("cert.pem"));
    }
    static void TearDownTestSuite() {
        // Goes back first, so that the process does not stand in a deleted folder when later
        // suites run.
        if (!s_oldDir.empty() && chdir(s_oldDir.c_str()) != 0) s_oldDir.clear();
        if (!s_dir.empty()) DWTest::runAndCapture({"rm", "-rf", s_dir});
    }
    void SetUp() override {
        DWTestLog::captureAll();
        if (s_dir.empty()) GTEST_SKIP() << "no test folder";
        // These flags are static and outlive a test, so a failure recorded earlier is cleared
        // here. The function table is kept once it is there, and staticInit runs only while it is
        // null. A failed assertion in SetUp keeps the test body from running.
        DWHttpAuthenticationNtlmWin::s_initFailed = false;
        if (!DWHttpAuthenticationNtlmWin::s_securityFunctions) {
            ASSERT_TRUE(DWHttpAuthenticationNtlmWin::staticInit());
        }
        DWHttpAuthentication::s_ntlmAvailable = true;
    }
    // NTLM is switched on for the whole process, so it is switched off again to keep other suites
    // unaffected. GoogleTest calls this even when SetUp has skipped the test.
    void TearDown() override { DWHttpAuthentication::s_ntlmAvailable = false; }

    // Debian's interpreter, which sees Debian's python3-gssapi, when there is one.
    static std::string python() {
        // The gssapi probe and the proxy both take their interpreter from here, so the one that
        // was probed is the one that runs the acceptor.
        return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                                     : DWTest::resolveProgram("python3");
    }

    static bool logged(const std::string& text) { return !DWTestLog::capturedWith(text).empty(); }

    // The python3 proxy in the given mode; its request log is s_dir/<mode>-<port>.log.
    bool startProxy(DWTest::ChildProcess& child, const std::string& mode, uint16_t& port,
                    std::string& log, const std::string& userFile = "") {
        // False means either that there is no python3 or that the proxy did not open its port in
        // time. The fixed-mode test skips on it, while the gss tests have already probed for
        // python and treat it as a failure.
        if (!DWTest::haveProgram("python3")) return false;
        port = DWTest::freeTcpPort();
        log = s_dir + "/" + mode + "-" + std::to_string(port) + ".log";
        // Running through env gives one argument shape with or without a user file: given no
        // assignment, env simply runs the program. The variable then reaches only the child and
        // not this process, whose client side would read it too.
        std::vector<std::string> argv = {"/usr/bin/env"};
        // env takes the first argument without an equals sign as the command, so the assignment
        // has to come before the interpreter.
        if (!userFile.empty()) argv.push_back("NTLM_USER_FILE=" + userFile);
        argv.insert(argv.end(), {python(), s_dir + "/proxy.py", mode, std::to_string(port), log});
        // The child's own output goes to a separate file, which leaves only JSON lines in the log
        // that seen() parses. A connection that closes without a request is not logged either, so
        // waiting for the port can't change the request count; it can only shift the connection
        // numbers, which the tests compare with each other and not with fixed values.
        return child.start(argv, log + ".out") && DWTest::waitForTcpPort(port, 10000);
    }

    // squid with the fake NTLM helper, which takes any answer and names its user.
    bool startSquid(DWTest::ChildProcess& child, uint16_t& port, std::string& accessLog) {
        const std::string helper = "/usr/lib/squid/ntlm_fake_auth";
        if (!DWTest::haveProgram("squid") || access(helper.c_str(), X_OK) != 0) return false;
        port = DWTest::freeTcpPort();
        // The port in the name gives each squid its own folder, so the pid file and logs of two
        // tests don't mix.
        const std::string sq = s_dir + "/squid-" + std::to_string(port);
        mkdir(sq.c_str(), 0777);
        // The mode given to mkdir is reduced by the umask, for example 0777 to 0755 under 022.
        // Setting it again lets squid write its logs here after it has changed user.
        chmod(sq.c_str(), 0777);
        accessLog = sq + "/access.log";
        // squid applies the first http_access rule that matches, so the order counts: strangers
        // are denied, then the authed rule makes squid demand a login, then the rest is denied.
        // With caching denied, the plain download has to come from the origin. The zero shutdown
        // lifetime lets stop() end squid without waiting for open tunnels.
        std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                           "\nauth_param ntlm program " + helper +
                           "\nauth_param ntlm children 2\n"
                           "acl authed proxy_auth REQUIRED\nacl local src 127.0.0.1/32\n"
                           "http_access deny !local\nhttp_access allow authed\n"
                           "http_access deny all\ncache deny all\naccess_log stdio:" +
                           accessLog + "\ncache_log " + sq + "/cache.log\npid_filename " + sq +
                           "/squid.pid\ncoredump_dir " + sq +
                           "\npinger_enable off\nshutdown_lifetime 0 seconds\nlogfile_rotate 0\n";
        // Only a squid started as root changes user; otherwise it keeps the user running the
        // tests.
        if (geteuid() == 0) conf += "cache_effective_user proxy\n";
        DWTest::writeFile(sq + "/squid.conf", conf);
        // -N keeps squid in the foreground, so the child started here is squid itself and stop()
        // reaches it.
        return child.start({DWTest::resolveProgram("squid"), "-N", "-f", sq + "/squid.conf"},
                           sq + "/out.log") &&
               DWTest::waitForTcpPort(port, 20000);
    }

    // The requests the python3 proxy saw: connection number, head (lines joined by '|') and
    // body size.
    struct Seen {
        // Counts accepted connections from 1. Two requests with the same number came over the same
        // TCP connection, which is what an NTLM handshake needs.
        int conn;
        // The blank line that ends a head becomes a bar too, so each header stands between two
        // bars, as in "|content-length:0|". Searching with the bars matches a whole header and not
        // part of a longer value.
        std::string head;
        size_t body;
    };
    static std::vector<Seen> seen(const std::string& log) {
        // Python undoes the JSON quoting and prints one line per request: connection, body size,
        // head. The doubled backslashes reach Python as the escapes \r\n inside its string, while
        // the single \n are the line breaks of the script itself.
        const std::string script =
            "import json,sys\nfor l in open(sys.argv[1]):\n e=json.loads(l)\n"
            " print(e['conn'], e['body'], e['head'].replace('\\r\\n','|'))\n";
        std::vector<Seen> out;
        std::istringstream lines(
            DWTest::runAndCapture({DWTest::resolveProgram("python3"), "-c", script, log}));
        Seen entry;
        while (lines >> entry.conn >> entry.body && std::getline(lines, entry.head)) {
            entry.head.erase(0, 1);
            out.push_back(entry);
        }
        return out;
    }
    // The first request whose head holds the text.
    static const Seen* find(const std::vector<Seen>& requests, const std::string& text) {
        // The result points into the caller's vector, so the vector has to outlive it and stay
        // unchanged. Null means that no head matched.
        for (const Seen& r : requests)
            if (r.head.find(text) != std::string::npos) return &r;
        return nullptr;
    }
};

std::string DWHttpNtlmPeers::s_dir;
std::string DWHttpNtlmPeers::s_oldDir;
bool DWHttpNtlmPeers::s_haveCert = false;

std::unique_ptr<DWHttpRequest> makeGet(const std::string& url) {
    auto request = std::make_unique<DWHttpRequest>();
    // ASSERT_TRUE can't be used in a function that returns a value, so a bad URL is recorded as a
    // failure and the request is still returned.
    EXPECT_TRUE(request->setCommonAttributes(url, Method::GET, "UA/1", Version::V1_1));
    return request;
}

std::unique_ptr<DWHttpRequest> makePut(const std::string& url, size_t bodySize) {
    auto request = std::make_unique<DWHttpRequest>();
    EXPECT_TRUE(request->setCommonAttributes(url, Method::PUT, "UA/1", Version::V1_1));
    // The body is written straight into the request's text, so the matching Content-Length is set
    // by hand right after it.
    request->getBodyText() = std::string(bodySize, 'b');
    request->setHeader("Content-Length", std::to_string(bodySize));
    return request;
}

}  // namespace

// The type-1 request goes out head only with Content-Length 0; the type-3 request on the same
// connection carries the body, and the request keeps its own Content-Length.
TEST_F(DWHttpNtlmPeers, PlainProxyHandshakeCarriesTheBodyOnlyWithType3) {
    DWTest::ChildProcess proxy;
    uint16_t port = 0;
    std::string log;
    if (!startProxy(proxy, "fixed", port, log)) GTEST_SKIP() << "python3 missing";
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(port);
    DWUrlCredentialsManager credentials;
    // Credentials are stored under the proxy's host:port without a scheme, the same string that is
    // given to send().
    credentials.set(proxyAddress, "DOMAIN\\alice", "s3cret-pw");
    // The .invalid domain is reserved and never resolves, so an answer can come only from the
    // proxy.
    const std::string url = "http://origin.invalid:8080/upload";
    std::unique_ptr<DWHttpRequest> owned = makePut(url, 1000);
    DWHttpRequest* request = owned.get();  // the broker keeps it while it lives
    // The broker is given the manager's address, so the manager is declared first and destroyed
    // last.
    DWHttpBroker broker(&credentials, true);
    ASSERT_TRUE(broker.send(url, proxyAddress, std::move(owned)));
    ASSERT_TRUE(broker.updateUntilFinished());
    ASSERT_EQ(200, broker.getResponse()->getStatusCode());
    // The proxy reports the body size of the request that carried type 3, so 1000 shows that the
    // whole body went with that request.
    EXPECT_EQ("user=anyone body=1000", broker.getResponse()->getBody());
    // Proxy types are compared by address: the broker has to refer to this very object, not to an
    // equal one.
    EXPECT_EQ(&DWProxyType::HTTP_NON_CONNECT_NTLM_AUTH, &broker.getProxyType());
    EXPECT_EQ("1000", request->getHeader("Content-Length"));

    // The connector's CONNECT is refused without TLS and the plain proxy is used: the first plain
    // request goes without credentials, then type 1 and type 3 share one connection.
    const std::vector<Seen> requests = seen(log);
    // In order: CONNECT, the PUT without credentials, the PUT with type 1 and the PUT with type 3.
    // The count is asserted because the fixed indexes below rely on it.
    ASSERT_EQ(4u, requests.size());
    // rfind with position 0 looks only at the start of the text, so it returns 0 for a matching
    // prefix and npos otherwise.
    EXPECT_EQ(0u, requests[0].head.rfind("CONNECT origin.invalid:8080 ", 0)) << requests[0].head;
    EXPECT_EQ(0u, requests[1].head.rfind("PUT http://origin.invalid:8080/upload ", 0));
    EXPECT_EQ(std::string::npos, requests[1].head.find("proxy-authorization"));
    // The message type is the ninth byte of a token, the one the proxy script tests as token[8].
    // Nine bytes make twelve Base64 letters, so twelve letters are enough to tell type 1 from type
    // 3. The search is case-sensitive and expects the header name in lower case with no space
    // after the colon.
    const Seen* type1 = find(requests, "|proxy-authorization:NTLM TlRMTVNTUAAB");
    const Seen* type3 = find(requests, "|proxy-authorization:NTLM TlRMTVNTUAAD");
    ASSERT_TRUE(type1 && type3);
    EXPECT_NE(std::string::npos, type1->head.find("|content-length:0|")) << type1->head;
    EXPECT_EQ(0u, type1->body);
    EXPECT_NE(std::string::npos, type3->head.find("|content-length:1000|")) << type3->head;
    EXPECT_EQ(1000u, type3->body);
    // The proxy keeps its handshake state per connection, so a type 3 sent over another one would
    // find no challenge to answer.
    EXPECT_EQ(type1->conn, type3->conn);
    EXPECT_TRUE(
        logged("Will retry with existing or new credentials for proxy authentication "
               "type 'NTLM'"));
    EXPECT_FALSE(logged("s3cret-pw"));
    // The offset of 5 steps over "NTLM " to the token itself. Sixty letters reach well past the
    // twelve that every type 3 shares, so the check looks for this very token in the log.
    EXPECT_FALSE(logged(type3->head.substr(type3->head.find("NTLM TlRMTVNTUAAD") + 5, 60)));
}

// The acceptor recomputes the NTLMv2 proof from its user file: the right password passes, a
// wrong one is refused.
TEST_F(DWHttpNtlmPeers, GssAcceptorChecksTheProof) {
    // Both halves are needed: the Python module for the script and the mechanism library it loads.
    // The library path is Debian's for x86-64, so the test skips on other layouts.
    if (!run({python(), "-c", "import gssapi"}) ||
        access("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so", R_OK) != 0)
        GTEST_SKIP() << "python3-gssapi or gss-ntlmssp missing";
    const std::string userFile = s_dir + "/ntlm-users";
    // One user per line as domain:user:password; the password may contain a space. Only the proxy
    // is pointed at this file here, so the client has to use the stored credentials.
    DWTest::writeFile(userFile, "EXAMPLE:alice:correct horse\n");
    DWTest::ChildProcess proxy;
    uint16_t port = 0;
    std::string log;
    ASSERT_TRUE(startProxy(proxy, "gss", port, log, userFile));
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(port);
    // The body is compared as a prefix, because a refusal goes on with the acceptor's error text
    // after "refused".
    struct {
        const char* name;
        std::string password;
        int status;
        std::string body;
    } cases[] = {
        {"right password", "correct horse", 200, "user=EXAMPLE\\alice body=10"},
        {"wrong password", "battery staple", 403, "refused"},
    };
    // Each case has a new manager and broker, so the login accepted in the first can't help the
    // second. The proxy is shared, but it builds a new security context for each type 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWUrlCredentialsManager credentials;
        credentials.set(proxyAddress, "EXAMPLE\\alice", c.password);
        const std::string url = "http://origin.invalid/x";
        DWHttpBroker broker(&credentials, true);
        ASSERT_TRUE(broker.send(url, proxyAddress, makePut(url, 10)));
        ASSERT_TRUE(broker.updateUntilFinished());
        // The script answers a bad proof with 403 and not with another 407, so the refusal reaches
        // the caller as the final response.
        EXPECT_EQ(c.status, broker.getResponse()->getStatusCode());
        EXPECT_EQ(0u, broker.getResponse()->getBody().rfind(c.body, 0))
            << broker.getResponse()->getBody();
    }
}

// Through CONNECT the connector runs the handshake and TLS follows in the tunnel; a plain http://
// request falls back to the plain proxy, where the broker runs it. squid logs the user.
TEST_F(DWHttpNtlmPeers, SquidTunnelAndPlainProxy) {
    if (!s_haveCert) GTEST_SKIP() << "openssl missing";
    DWTest::ChildProcess squid, tls, origin;
    uint16_t squidPort = 0;
    std::string accessLog;
    if (!startSquid(squid, squidPort, accessLog)) GTEST_SKIP() << "squid or ntlm_fake_auth missing";
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(squidPort);
    const uint16_t tlsPort = DWTest::freeTcpPort();
    // With -www the server answers a GET with a status page of its own, so a 200 shows that TLS
    // and HTTP both worked inside the tunnel.
    ASSERT_TRUE(tls.start({DWTest::resolveProgram("openssl"), "s_server", "-accept",
                           "127.0.0.1:" + std::to_string(tlsPort), "-cert", s_dir + "/cert.pem",
                           "-key", s_dir + "/key.pem", "-www", "-quiet"},
                          s_dir + "/s_server.log") &&
                DWTest::waitForTcpPort(tlsPort, 10000));
    const uint16_t originPort = DWTest::freeTcpPort();
    // Serves the scratch folder, which makes root.pem available under the plain URL used below.
    ASSERT_TRUE(origin.start({DWTest::resolveProgram("python3"), "-m", "http.server", "--bind",
                              "127.0.0.1", "--directory", s_dir, std::to_string(originPort)},
                             s_dir + "/origin.log") &&
                DWTest::waitForTcpPort(originPort, 10000));

    DWUrlCredentialsManager credentials;
    // The fake helper accepts any answer, so this test shows that the handshake completes and
    // which user is named, not that the password is checked.
    credentials.set(proxyAddress, "WORKGROUP\\bob", "pw");
    // One broker sends both requests, so the second also shows that it can leave the tunnel type
    // chosen by the first and settle on the plain one.
    DWHttpBroker broker(&credentials, true);
    const std::string secure = "https://localhost:" + std::to_string(tlsPort) + "/";
    ASSERT_TRUE(broker.send(secure, proxyAddress, makeGet(secure)));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    EXPECT_EQ(&DWProxyType::HTTP_CONNECT_NTLM_AUTH, &broker.getProxyType());
    EXPECT_TRUE(
        logged("Switching to NTLM negotiation for connection address '" + proxyAddress + "'"));

    // Without this, the log check after the second request could be met by a message from the
    // first.
    DWTestLog::clearCaptured();
    const std::string plain = "http://127.0.0.1:" + std::to_string(originPort) + "/root.pem";
    ASSERT_TRUE(broker.send(plain, proxyAddress, makeGet(plain)));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    EXPECT_EQ(DWTest::readFile(s_dir + "/root.pem"), broker.getResponse()->getBody());
    EXPECT_EQ(&DWProxyType::HTTP_NON_CONNECT_NTLM_AUTH, &broker.getProxyType());
    EXPECT_TRUE(logged("Not using SSL, so skipping NTLM tunneling for connection address '" +
                       proxyAddress + "'"));

    // squid logs a request when it ends, and a CONNECT lasts as long as its tunnel. Stopping squid
    // first closes the tunnel, so its line is in the log before the file is read.
    squid.stop();
    const std::string access = DWTest::readFile(accessLog);
    EXPECT_NE(std::string::npos, access.find("bob")) << access;
    EXPECT_NE(std::string::npos, access.find("CONNECT localhost:" + std::to_string(tlsPort)))
        << access;
    EXPECT_NE(std::string::npos, access.find("GET " + plain)) << access;
}

// With no credentials stored, the logged-on user (gss-ntlmssp's user file) signs in: through the
// plain proxy the acceptor checks that user's proof, through squid's CONNECT the tunnel runs the
// handshake, and no one is asked.
TEST_F(DWHttpNtlmPeers, LoggedOnUserSignsInWithoutStoredCredentials) {
    if (!run({python(), "-c", "import gssapi"}) ||
        access("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so", R_OK) != 0 || !s_haveCert)
        GTEST_SKIP() << "python3-gssapi, gss-ntlmssp or openssl missing";
    const std::string userFile = s_dir + "/logged-on-users";
    DWTest::writeFile(userFile, "EXAMPLE:alice:correct horse\n");
    // Here the client side runs in this process and has to find the user file too, so the variable
    // is set for the whole process. The proxy gets the same file, so both ends agree on the
    // password.
    setenv("NTLM_USER_FILE", userFile.c_str(), 1);
    struct Unset {
        // A destructor also runs when an assertion or a skip returns early, so no later test
        // inherits a logged-on user.
        ~Unset() { unsetenv("NTLM_USER_FILE"); }
    } unset;
    // Stands in for the password prompt: it counts the calls and supplies nothing, so a login
    // can't succeed through it unnoticed.
    struct Refuse : DWUrlCredentialsManager::RequestCallback {
        bool execute(DWUrlCredentialsManager&, const std::string&, const std::string&,
                     const std::string&) override {
            ++asked;
            return false;
        }
        int asked = 0;
    };

    DWTest::ChildProcess gss;
    uint16_t port = 0;
    std::string log;
    ASSERT_TRUE(startProxy(gss, "gss", port, log, userFile));
    {
        const std::string proxyAddress = "127.0.0.1:" + std::to_string(port);
        DWUrlCredentialsManager credentials;
        auto owned = std::make_unique<Refuse>();
        // The raw pointer is taken before ownership moves to the manager and is valid only while
        // the manager keeps the callback.
        Refuse* prompt = owned.get();
        credentials.setRequestCallback(std::move(owned));
        const std::string url = "http://origin.invalid/x";
        DWHttpBroker broker(&credentials, true);
        ASSERT_TRUE(broker.send(url, proxyAddress, makePut(url, 10)));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(200, broker.getResponse()->getStatusCode());
        EXPECT_EQ("user=EXAMPLE\\alice body=10", broker.getResponse()->getBody());
        // The 200 alone would not show where the login came from; a count of zero shows that no
        // prompt was tried on the way.
        EXPECT_EQ(0, prompt->asked);
        EXPECT_TRUE(logged("Using the logged-on user's credentials for NTLM for URL '"));
    }

    DWTest::ChildProcess squid, tls;
    uint16_t squidPort = 0;
    std::string accessLog;
    // The plain proxy half has already run by now. A skip here does not hide a failure it
    // recorded, as GoogleTest still reports the test as failed.
    if (!startSquid(squid, squidPort, accessLog)) GTEST_SKIP() << "squid or ntlm_fake_auth missing";
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(squidPort);
    const uint16_t tlsPort = DWTest::freeTcpPort();
    ASSERT_TRUE(tls.start({DWTest::resolveProgram("openssl"), "s_server", "-accept",
                           "127.0.0.1:" + std::to_string(tlsPort), "-cert", s_dir + "/cert.pem",
                           "-key", s_dir + "/key.pem", "-www", "-quiet"},
                          s_dir + "/s_server-sso.log") &&
                DWTest::waitForTcpPort(tlsPort, 10000));
    DWUrlCredentialsManager credentials;
    auto owned = std::make_unique<Refuse>();
    Refuse* prompt = owned.get();
    credentials.setRequestCallback(std::move(owned));
    DWHttpBroker broker(&credentials, true);
    const std::string secure = "https://localhost:" + std::to_string(tlsPort) + "/";
    ASSERT_TRUE(broker.send(secure, proxyAddress, makeGet(secure)));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(200, broker.getResponse()->getStatusCode());
    EXPECT_EQ(&DWProxyType::HTTP_CONNECT_NTLM_AUTH, &broker.getProxyType());
    EXPECT_EQ(0, prompt->asked);
    // This message names the connection address, while the one for the plain proxy names the URL.
    // The wording therefore shows that the connector, and not the broker, ran this handshake.
    EXPECT_TRUE(logged("Using the logged-on user's credentials for NTLM for connection address '" +
                       proxyAddress + "'"));
    squid.stop();
    const std::string access = DWTest::readFile(accessLog);
    // No credentials were stored and none were asked for, so this name can only have come from the
    // user file.
    EXPECT_NE(std::string::npos, access.find("alice")) << access;
    EXPECT_NE(std::string::npos, access.find("CONNECT localhost:" + std::to_string(tlsPort)))
        << access;
}
