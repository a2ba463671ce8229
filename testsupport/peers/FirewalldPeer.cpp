#include "FirewalldPeer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace DWTest {

namespace {

// Anyone on this bus may own a name and call anyone: the bus is the test's alone.
const char* const S_BUS_POLICY = R"(  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

bool FirewalldPeer::start(const std::string& parent) {
    for (const char* program : {"dbus-daemon", "firewalld", "firewall-cmd"})
        if (!haveProgram(program)) return false;
    if (!prepare(parent, "firewalld", false)) return false;
    const std::string socket = m_folder + "/bus";
    writeFile(m_folder + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" +
                  socket + "</listen>\n" + S_BUS_POLICY);
    if (!m_process.start({"dbus-daemon", "--config-file=" + m_folder + "/bus.conf", "--nofork",
                          "--print-address=1"},
                         m_folder + "/output.txt"))
        return false;
    // The bound of each wait only ends the wait for a program that hangs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(120000));
    while (readFile(m_folder + "/output.txt").find("unix:") == std::string::npos) {
        if (m_process.wait(0) != -1 || std::chrono::steady_clock::now() > deadline) {
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_address = "unix:path=" + socket;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    // Its own (empty) system configuration: the defaults of the package, nothing of the
    // machine's, and nothing written where the machine keeps its own.
    const std::string config = m_folder + "/etc";
    if (mkdir(config.c_str(), 0700) != 0) return false;
    if (!m_firewalld.start(
            {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + m_address, "firewalld", "--nofork",
             "--nopid", "--system-config", config, "--log-target", "console"},
            m_folder + "/firewalld.txt"))
        return false;
    while (command({"--state"}) != "running") {
        if (m_firewalld.wait(0) != -1 || std::chrono::steady_clock::now() > deadline) {
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void FirewalldPeer::stop() {
    m_firewalld.stop();
    TestPeer::stop();
}

std::string FirewalldPeer::command(const std::vector<std::string>& words, int* status) const {
    std::vector<std::string> argv = {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + m_address,
                                     "firewall-cmd"};
    argv.insert(argv.end(), words.begin(), words.end());
    return trimmed(runAndCapture(argv, status));
}

std::set<std::string> FirewalldPeer::listPorts() const {
    std::istringstream in(command({"--list-ports"}));
    std::set<std::string> ports;
    for (std::string port; in >> port;) ports.insert(port);
    return ports;
}

std::string FirewalldPeer::firewalldOutput() const {
    return readFile(m_folder + "/firewalld.txt");
}

}  // namespace DWTest
