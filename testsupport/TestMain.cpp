// Every test program gets its own data folder (XDG_DATA_HOME), so that ctest may run them in
// parallel, and removes it when it ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace DWTest {
void setTempRoot(const std::string& root);
}

int main(int argc, char** argv) {
    // A death test's child re-runs this program: it shares its parent's folder (and leaves its
    // removal to the parent), so an aborting child leaves nothing behind.
    const char* inherited = getenv("SKYLOOM_TEST_ROOT");
    const bool owner = inherited == nullptr;
    std::string templ =
        owner ? (std::filesystem::temp_directory_path() / "skyloom-test-XXXXXX").string()
              : std::string(inherited);
    if (owner) {
        if (!mkdtemp(templ.data())) return 2;
        setenv("SKYLOOM_TEST_ROOT", templ.c_str(), 1);
        setenv("XDG_DATA_HOME", (templ + "/data").c_str(), 1);
        std::filesystem::create_directories(templ + "/data");
    }
    DWTest::setTempRoot(templ);
    // The tests talk to servers on loopback; a proxy named by the machine's environment would
    // reroute them (the agent reads these variables), so the tests that want one set their own.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        unsetenv(name);
    // The agent opens its ports in firewalld on the system bus: a test never changes the
    // machine's firewall, so the system bus is one that does not exist unless a test starts its
    // own.
    if (owner)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + templ + "/no-system-bus").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; the threadsafe style re-executes the binary and so survives threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int rc = RUN_ALL_TESTS();
    if (owner && !getenv("SKYLOOM_KEEP_TEST_DIRS")) {
        std::error_code ec;
        std::filesystem::remove_all(templ, ec);
    }
    return rc;
}
