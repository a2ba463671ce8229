// The network lab of testsupport/netlab.py for the UDP tests: namespaces, veth pairs and
// nftables routers, torn down with the test. Needs root and nftables.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "TestSupport.h"

const std::string S_LAB = std::string(SKYLOOM_SOURCE_ROOT) + "/testsupport/netlab.py";

inline std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

// The lab for one test: torn down by the destructor.
class Lab {
public:
    Lab(const std::string& layout) : tag("zl" + std::to_string(getpid()) + "x") {
        int status = 0;
        output = shell("python3 " + S_LAB + " up " + tag + " '" + layout + "' 2>&1", &status);
        ok = status == 0;
    }
    ~Lab() { shell("python3 " + S_LAB + " down " + tag); }
    std::string host(int nat, int index) const {
        return tag + "h" + std::to_string(nat) + std::to_string(index);
    }
    std::string router(int nat) const { return tag + "r" + std::to_string(nat); }
    std::string internet() const { return tag + "i"; }
    std::string uplink(int nat) const { return tag + "u" + std::to_string(nat); }
    // As netlab.py numbers them: the fourth NAT on takes the second public network.
    static std::string publicIp(int nat) {
        return nat < 3 ? "198.51.100." + std::to_string(nat + 2)
                       : "203.0.113." + std::to_string(nat - 1);
    }
    static std::string hostIp(int nat, int index) {
        return "10." + std::to_string(nat + 1) + "." + std::to_string(index) + ".2";
    }

    std::string tag;
    std::string output;
    bool ok = false;
};

// Runs body with the thread in the namespace `ns`, so that the sockets it opens stay there;
// false when the namespace could not be entered.
inline bool inNamespace(const std::string& ns, const std::function<void()>& body) {
    const int home = ::open("/proc/self/ns/net", O_RDONLY);
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
    bool entered = false;
    if (home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        entered = true;
        body();
        ::setns(home, CLONE_NEWNET);
    }
    if (home >= 0) ::close(home);
    if (target >= 0) ::close(target);
    return entered;
}
