#include "TestPeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace DWTest {

TestPeer::~TestPeer() {
    stop();
}

std::string TestPeer::address() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string TestPeer::output() const {
    return readFile(m_folder + "/output.txt");
}

void TestPeer::stop() {
    m_process.stop();
}

bool TestPeer::prepare(const std::string& parent, const std::string& name, bool sharedWithOthers) {
    stop();
    m_port = freeTcpPort();
    if (m_port == 0) return false;
    // The port keeps two peers of one test (or a restart) apart.
    m_folder = parent + "/" + name + "-" + std::to_string(m_port);
    if (mkdir(m_folder.c_str(), 0700) != 0) return false;
    if (sharedWithOthers) {
        // A program started as root may work as its own user, which must reach the folder: the
        // folders above it are opened for passing through (not for listing).
        if (chmod(m_folder.c_str(), 0777) != 0) return false;
        for (std::string up = parent; !up.empty() && up != "/" && up != "/tmp";
             up = up.substr(0, up.rfind('/'))) {
            struct stat st;
            if (stat(up.c_str(), &st) != 0) return false;
            if ((st.st_mode & 0001) == 0 && st.st_uid == geteuid())
                chmod(up.c_str(), (st.st_mode & 07777) | 0111);
        }
    }
    return true;
}

bool TestPeer::launch(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return false;
    if (!m_process.start(argv, m_folder + "/output.txt")) return false;
    // Ready when the port accepts; a program that ended will not be (it lost the port, or its
    // configuration failed). The bound only ends the wait for one that hangs: a loaded machine
    // may take long to start it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(120000));
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitForTcpPort(m_port, 100)) return true;
        if (m_process.wait(0) != -1) return false;
    }
    stop();
    return false;
}

std::string TestPeer::waitForReadyLine() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(120000));
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readFile(m_folder + "/ready");
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            return text;
        }
        if (m_process.wait(0) != -1) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return "";
}

}  // namespace DWTest
