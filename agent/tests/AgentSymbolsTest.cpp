// The program links the library's stand-ins, never a test's fakes: reads its symbol table.
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cstdio>
#include <string>

namespace {

// The symbols of the files of a ':'-separated list of names below the build's root (the program
// and the libraries it loads).
std::string symbolsOf(const std::string& paths) {
    std::string text;
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        const std::string path = DWTest::buildPath(paths.substr(start, end - start).c_str());
        start = end + 1;
        FILE* pipe = popen(("nm -C '" + path + "' 2>/dev/null").c_str(), "r");
        if (!pipe) continue;
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
        pclose(pipe);
    }
    return text;
}

TEST(AgentSymbolsTest, NoTestFakeIsLinkedIntoTheAgent) {
    const std::string symbols = symbolsOf(SKYLOOM_AGENT_CODE);
    ASSERT_NE(std::string::npos, symbols.find("CLIBrain::")) << "nm found no symbols";
    for (const char* name : {"CLIEngineTestFakes::", "FakeMegaPort", "FakeMegaSocket",
                             "CLITestObjectFactory", "DWTestLog::", "CLITest::", "testing::"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::string::npos, symbols.find(name));
    }
}

}  // namespace
