// The program links the library's stand-ins, never a test's fakes: reads its symbol table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string symbolsOf(const std::string& path) {
    std::string text;
    FILE* pipe = popen(("nm -C '" + path + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    pclose(pipe);
    return text;
}

TEST(AgentSymbolsTest, NoTestFakeIsLinkedIntoTheAgent) {
    const std::string symbols = symbolsOf(SKYLOOM_AGENT_PATH);
    ASSERT_NE(std::string::npos, symbols.find("CLIBrain::")) << "nm found no symbols";
    for (const char* name : {"CLIEngineTestFakes::", "FakeMegaPort", "FakeMegaSocket",
                             "CLITestObjectFactory", "DWTestLog::", "CLITest::", "testing::"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::string::npos, symbols.find(name));
    }
}

}  // namespace
