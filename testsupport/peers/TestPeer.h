// The base of the launchers for real peers (nginx, squid, dante, openssl s_server): each picks a
// free loopback port, writes the program's configuration into a folder the caller gives (the
// test's own), runs the program in the foreground and stops it by its pid (SIGTERM, then
// SIGKILL) on stop() or destruction. A launcher whose program is not installed fails to start,
// and the test skips.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace DWTest {

class TestPeer {
public:
    TestPeer() = default;
    virtual ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool running() const { return m_process.pid() > 0; }
    pid_t pid() const { return m_process.pid(); }
    uint16_t port() const { return m_port; }
    // "127.0.0.1:port".
    std::string address() const;
    // The folder that holds the configuration, the pid file and the logs.
    const std::string& folder() const { return m_folder; }
    // What the program wrote to its standard output and error, for a failing test's message.
    std::string output() const;
    void stop();

protected:
    // Makes folder/name (mode 0777 when others must write there) and picks the port; false when
    // the folder could not be made.
    bool prepare(const std::string& parent, const std::string& name, bool sharedWithOthers);
    // Starts the program, its output in the folder, and waits until the port accepts; false
    // when the program ends first.
    bool launch(const std::vector<std::string>& argv);
    // For a program that takes one connection (a probe of its port would be that one): waits
    // until it wrote a whole line to folder/ready and gives that line without its newline; empty
    // when the program ended first, or when the bound that only ends a hang ran out (the program
    // is then stopped).
    std::string waitForReadyLine();

    uint16_t m_port = 0;
    std::string m_folder;
    ChildProcess m_process;
};

}  // namespace DWTest
