#include "TestSupport.h"

#include "TestCertificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace DWTest {

namespace {

// The nearest folder at or above start that holds CMakeCache.txt; empty when there is none.
std::string buildRootAbove(std::filesystem::path start) {
    std::error_code error;
    for (start = std::filesystem::absolute(start, error); !error && !start.empty();
         start = start.parent_path()) {
        if (std::filesystem::exists(start / "CMakeCache.txt", error)) return start.string();
        if (start == start.root_path()) break;
    }
    return std::string();
}

std::string findBuildRoot() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string root = error ? std::string() : buildRootAbove(self.parent_path());
    if (root.empty()) root = buildRootAbove(std::filesystem::current_path(error));
    if (root.empty()) {
        std::fprintf(stderr,
                     "no build folder (CMakeCache.txt) above this program or the working "
                     "folder\n");
        std::abort();
    }
    return root;
}
std::string g_root;
std::atomic<int> g_counter{0};

// The lowest port the kernel hands out to sockets bound or connected without one.
uint16_t ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(range >> low) || low <= 12000 || low > 65535) low = 32768;
    return static_cast<uint16_t>(low);
}

bool bindsOnAnyAddress(int type, uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return free;
}

// A port below the kernel's ephemeral range: one from inside it, free when looked at, may be
// taken by any other test's outgoing connection before the peer it is meant for binds it. Tests
// running beside each other start from different points of the range.
uint16_t freePort(int type) {
    static std::mutex lock;
    static uint32_t next = 0;
    const uint16_t low = 10000, high = ephemeralLow();
    const uint32_t span = high - low;
    std::lock_guard<std::mutex> guard(lock);
    if (next == 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        next = static_cast<uint32_t>(getpid()) * 7919u + static_cast<uint32_t>(now);
    }
    for (uint32_t tries = 0; tries < span; ++tries) {
        const uint16_t port = static_cast<uint16_t>(low + next++ % span);
        if (bindsOnAnyAddress(type, port)) return port;
    }
    return 0;
}

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// The environment for programs a test starts: they are not death-test children, so they must not
// take over this program's temp folder.
std::vector<char*> childEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "SKYLOOM_TEST_ROOT=", 18) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

const char* buildPath(const char* relative) {
    // Static initialisers of the test programs ask too, so the table is made on first use and
    // kept to the end (the answers are held as pointers).
    static std::mutex* const lock = new std::mutex;
    static std::map<std::string, std::string>* const known = new std::map<std::string, std::string>;
    std::lock_guard<std::mutex> hold(*lock);
    auto found = known->find(relative);
    if (found == known->end()) {
        static const std::string root = findBuildRoot();
        std::string path = (std::filesystem::path(root) / relative).lexically_normal().string();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        found = known->emplace(relative, path).first;
    }
    return found->second.c_str();
}

const char* sourceRoot() {
    static const std::string root = [] {
        std::ifstream cache(std::filesystem::path(buildPath(".")) / "CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        std::string line;
        while (std::getline(cache, line))
            if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
        std::fprintf(stderr, "the build's CMakeCache.txt names no source folder\n");
        std::abort();
    }();
    return root.c_str();
}

double timeScale() {
    static const double scale = [] {
        const char* text = getenv("SKYLOOM_TEST_TIME_SCALE");
        char* end = nullptr;
        const double value = text ? std::strtod(text, &end) : 1.0;
        // Anything else than a plain number from 1 to 100 reads as no scale.
        if (text && (end == text || *end != '\0')) return 1.0;
        return value >= 1.0 && value <= 100.0 ? value : 1.0;
    }();
    return scale;
}

int scaledMs(int milliseconds) {
    const double scaled = milliseconds * timeScale();
    return scaled >= INT_MAX ? INT_MAX : static_cast<int>(scaled);
}

void setTempRoot(const std::string& root) {
    g_root = root;
}

const std::string& tempRoot() {
    return g_root;
}

std::string makeTempDir(const std::string& tag) {
    // The pid keeps a death test's child (which shares the folder) off its parent's names.
    std::string dir =
        g_root + "/" + tag + std::to_string(getpid()) + "_" + std::to_string(g_counter++);
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::set<pid_t> processesOf(const std::string& program) {
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path() / "exe", unreadable).string() != program)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
            continue;
        found.insert(std::stoi(name));
    }
    return found;
}

std::string copyProgram(const std::string& program, const std::string& name) {
    const std::string dir = makeTempDir("program");
    const std::string copy =
        dir + "/" + name + "_" + std::to_string(getpid()) + "_" + std::to_string(g_counter++);
    std::error_code error;
    if (!std::filesystem::copy_file(program, copy, error)) return "";
    chmod(copy.c_str(), 0755);
    return copy;
}

uint16_t freeTcpPort() {
    return freePort(SOCK_STREAM);
}
uint16_t freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

bool waitForUdpPort(uint16_t port, int timeoutMs) {
    char loopback[32], any[32];
    snprintf(loopback, sizeof(loopback), "0100007F:%04X", port);
    snprintf(any, sizeof(any), "00000000:%04X", port);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if (local == loopback || local == any) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool waitForTcpPort(uint16_t port, int timeoutMs) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = getenv("PATH");
    // Daemons often live in sbin, which a plain user's PATH may lack.
    std::stringstream dirs(std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return "";
}

bool haveProgram(const std::string& name) {
    return !resolveProgram(name).empty();
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = outputPath.empty() ? "/dev/null" : outputPath;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = cArgs(argv);
    const std::string prog = resolveProgram(argv.at(0));
    if (prog.empty()) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    auto env = childEnvironment();
    m_exitStatus = -1;
    int rc = posix_spawnp(&m_pid, prog.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) m_pid = -1;
    return rc == 0;
}

void ChildProcess::stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (wait(3000) == -1) {
        kill(m_pid, SIGKILL);
        wait(3000);
    }
    m_pid = -1;
}

bool ChildProcess::signal(int signalNumber) const {
    return m_pid > 0 && ::kill(m_pid, signalNumber) == 0;
}

int ChildProcess::wait(int timeoutMs) {
    if (m_pid <= 0) return m_exitStatus;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_exitStatus = decodeStatus(status);
            return m_exitStatus;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string runAndCapture(const std::vector<std::string>& argv, int* exitStatus) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    auto args = cArgs(argv);
    pid_t pid = -1;
    const std::string prog = resolveProgram(argv.at(0));
    auto env = childEnvironment();
    int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        if (exitStatus) *exitStatus = decodeStatus(status);
    } else if (exitStatus) {
        *exitStatus = -1;
    }
    close(fds[0]);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int runUnableToRead(const std::string& folder, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) _exit(200);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(201);
        writeFile("probe", "x");
        chmod("probe", 0);
        const bool canRead = access("probe", R_OK) == 0;
        unlink("probe");
        _exit(canRead ? 202 : body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    const int code = WEXITSTATUS(status);
    return code == 201 || code == 202 ? -1 : code;
}

}  // namespace DWTest

namespace DWTest {

bool makeTestCertificates(const std::string& folder, const std::string& altNames) {
    const std::string openssl = resolveProgram("openssl");
    if (openssl.empty()) return false;
    const std::string d = folder + "/";
    auto ok = [](const std::vector<std::string>& argv) {
        int status = -1;
        runAndCapture(argv, &status);
        return status == 0;
    };
    writeFile(d + "server.ext", "subjectAltName=" + altNames + "\n");
    return ok({openssl,
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:prime256v1",
               "-nodes",
               "-keyout",
               d + "ca.key",
               "-out",
               d + "ca.pem",
               "-days",
               "30",
               "-subj",
               "/CN=Skyloom Test CA",
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"}) &&
           ok({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", d + "server.key", "-out", d + "server.csr", "-subj",
               "/CN=localhost"}) &&
           ok({openssl, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
               d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "30", "-extfile",
               d + "server.ext"});
}

bool makeTestSigner(const std::string& folder, const std::string& name) {
    return makeSelfSigned({.certPath = folder + "/" + name + ".pem",
                           .keyPath = folder + "/" + name + ".key",
                           .subject = "/CN=" + name,
                           .days = 30});
}

namespace {

bool succeeds(const std::vector<std::string>& argv) {
    int status = -1;
    runAndCapture(argv, &status);
    return status == 0;
}

std::vector<std::string> newKey(const std::string& openssl, TestKey key) {
    if (key == TestKey::Rsa) return {openssl, "req", "-newkey", "rsa:2048", "-nodes"};
    return {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

}  // namespace

bool makeSelfSigned(const SelfSigned& certificate) {
    const std::string openssl = resolveProgram("openssl");
    if (openssl.empty()) return false;
    std::vector<std::string> argv = newKey(openssl, certificate.key);
    argv.insert(argv.begin() + 2, "-x509");
    argv.insert(argv.end(), {"-keyout", certificate.keyPath, "-out", certificate.certPath, "-days",
                             std::to_string(certificate.days), "-subj", certificate.subject});
    if (!certificate.altNames.empty())
        argv.insert(argv.end(), {"-addext", "subjectAltName=" + certificate.altNames});
    return succeeds(argv);
}

bool makeTestCa(const std::string& ca, const std::string& subject) {
    writeFile(ca + ".cnf",
              "[ca]\ndefault_ca = d\n[d]\ndir = .\ndatabase = " + ca +
                  ".index\nnew_certs_dir = .\n"
                  "certificate = " +
                  ca + ".pem\nprivate_key = " + ca + ".key\nserial = " + ca +
                  ".serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                  "copy_extensions = copy\nemail_in_dn = no\n[p]\ncommonName = supplied\n");
    writeFile(ca + ".index", "");
    writeFile(ca + ".serial", "1000\n");
    return makeSelfSigned(
        {.certPath = ca + ".pem", .keyPath = ca + ".key", .subject = subject, .days = 30});
}

bool issueTestCertificate(const std::string& ca, const std::string& name,
                          const std::string& subject, const std::string& san,
                          const std::vector<std::string>& dates) {
    const std::string openssl = resolveProgram("openssl");
    if (openssl.empty()) return false;
    std::vector<std::string> request = newKey(openssl, TestKey::Ec);
    request.insert(request.begin() + 2, "-new");
    request.insert(request.end(),
                   {"-keyout", name + ".key", "-out", name + ".csr", "-subj", subject});
    if (!san.empty()) request.insert(request.end(), {"-addext", "subjectAltName=" + san});
    if (!succeeds(request)) return false;
    std::vector<std::string> sign = {openssl, "ca",          "-batch", "-config",     ca + ".cnf",
                                     "-in",   name + ".csr", "-out",   name + ".pem", "-notext"};
    if (dates.empty()) sign.insert(sign.end(), {"-days", "30"});
    sign.insert(sign.end(), dates.begin(), dates.end());
    return succeeds(sign);
}

std::string signInstaller(const std::string& folder, const std::string& payload,
                          const std::string& signer) {
    const std::string openssl = resolveProgram("openssl");
    if (openssl.empty()) return "";
    writeFile(folder + "/payload", payload);
    int status = -1;
    runAndCapture({openssl, "cms", "-sign", "-binary", "-in", folder + "/payload", "-signer",
                   folder + "/" + signer + ".pem", "-inkey", folder + "/" + signer + ".key",
                   "-outform", "DER", "-out", folder + "/sig.der"},
                  &status);
    if (status != 0) return "";
    const std::string signature = readFile(folder + "/sig.der");
    std::string trailer = "ZVSG";
    for (int shift = 24; shift >= 0; shift -= 8)
        trailer.push_back(static_cast<char>((signature.size() >> shift) & 0xff));
    return payload + signature + trailer;
}

}  // namespace DWTest
