/*
 * Checks the logger that carries the FEC codec's log lines to the CLI_FEC_CONTROLLER channel. The
 * first tests call a logger object directly and compare the text, severity and number of the
 * captured lines; the last goes through the codec's global logger slot and follows who owns what
 * is in it. Both the slot and the log capture are shared by the whole process, so each test sets
 * its capture filter first and puts the built-in logger back at the end.
 */
#include "CLIFecLogger.h"

#include <gtest/gtest.h>

#include <string>

#include "DWLog.h"
#include "TestLog.h"

namespace {

::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);

// In rising order of rank, since `LevelsFollowTheChannelFilter` uses the same index here and in
// its `enabled` columns.
const LDPCLogger::Level S_LEVELS[] = {LDPCLogger::TRCE, LDPCLogger::INFO, LDPCLogger::WARN,
                                      LDPCLogger::EROR};

class CLIFecLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll("*,TRACE+"); }
    // Runs after a failed assertion too, so an installed logger does not stay in the slot for the
    // next test.
    void TearDown() override { CLIFecLogger::restoreBuiltIn(); }
    CLIFecLogger logger;
};

TEST_F(CLIFecLoggerTest, LinesNameTheSourceFileAfterItsLastBackslash) {
    struct {
        const char* file;
        const LDPCLogger::Level& level;
        const DWLog::Severity& severity;
        const char* message;
    } cases[] = {
        {"a\\b\\codec", LDPCLogger::WARN, DWLog::WARN, "codec:decode(120): x\n"},
        {"src/fec/codec.cpp", LDPCLogger::TRCE, DWLog::TRACE, "src/fec/codec.cpp:decode(120): x\n"},
        {"codec", LDPCLogger::INFO, DWLog::INFO, "codec:decode(120): x\n"},
        {"dir\\", LDPCLogger::EROR, DWLog::ERROR, ":decode(120): x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DWTestLog::clearCaptured();
        logger.log(c.level, c.file, "decode", 120, "x");
        const auto lines = DWTestLog::capturedOn(DWLogCh::CLI_FEC_CONTROLLER);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.message, lines[0].message);
        EXPECT_EQ(c.severity.toString(), lines[0].severity);
    }
}

TEST_F(CLIFecLoggerTest, LevelsFollowTheChannelFilter) {
    struct {
        const char* filter;
        bool enabled[4];
    } cases[] = {
        {"*,TRACE+", {true, true, true, true}},
        {"*,TRACE+;-CLI_FEC_CONTROLLER,INFO-", {false, false, true, true}},
        {"CLI_FEC_CONTROLLER,ERROR", {false, false, false, true}},
        {"CLI_BRAIN,*", {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // Nothing else clears the capture between cases, so the count below relies on this call
        // starting from an empty list.
        DWTestLog::captureAll(c.filter);
        for (int rank = 0; rank < 4; ++rank) {
            EXPECT_EQ(c.enabled[rank], logger.isEnabled(S_LEVELS[rank])) << rank;
            logger.log(S_LEVELS[rank], "f", "g", 1, "t");
        }
        size_t expected = 0;
        // Each true adds one: the second case expects 2 lines out of the 4 logged.
        for (bool on : c.enabled) expected += on;
        EXPECT_EQ(expected, DWTestLog::capturedOn(DWLogCh::CLI_FEC_CONTROLLER).size());
    }
}

// Ranks outside the codec's four are taken as the nearest of them.
TEST_F(CLIFecLoggerTest, RanksOutsideTheCodecsFourTakeTheNearest) {
    const LDPCLogger::Level below("LOW", -3);
    const LDPCLogger::Level above("HIGH", 9);
    logger.log(below, "f", "g", 1, "low");
    logger.log(above, "f", "g", 1, "high");
    const auto lines = DWTestLog::capturedOn(DWLogCh::CLI_FEC_CONTROLLER);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(DWLog::TRACE.toString(), lines[0].severity);
    EXPECT_EQ(DWLog::ERROR.toString(), lines[1].severity);
}

// The slot owns what is installed: a second install replaces (and frees) the first, and the
// restore frees the installed one; a logger of another kind is only taken out of the slot.
TEST_F(CLIFecLoggerTest, TheSlotHoldsOneLoggerAndGoesBackToTheBuiltIn) {
    LDPCLogger* const builtIn = LDPCLogger::getLogger();
    // Fails early if one of our loggers is already installed, as `builtIn` would then be the wrong
    // pointer to compare with.
    ASSERT_EQ(nullptr, dynamic_cast<CLIFecLogger*>(builtIn));
    CLIFecLogger* first = CLIFecLogger::install();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, LDPCLogger::getLogger());
    // From here `first` points to a freed object and must not be used again.
    CLIFecLogger* second = CLIFecLogger::install();
    EXPECT_EQ(second, LDPCLogger::getLogger());
    LDPC_LOG(LDPCLogger::WARN, "through the slot");
    EXPECT_EQ(1u, DWTestLog::capturedWith("through the slot", DWLogCh::CLI_FEC_CONTROLLER).size());
    CLIFecLogger::restoreBuiltIn();
    EXPECT_EQ(builtIn, LDPCLogger::getLogger());
    // A second restore finds the built-in logger in the slot and must leave it there.
    CLIFecLogger::restoreBuiltIn();
    EXPECT_EQ(builtIn, LDPCLogger::getLogger());

    // This logger is on the stack, so deleting it would be an error, and it has to be out of the
    // slot before the test returns.
    LDPCStderrLogger other;
    LDPCLogger::setLogger(&other);
    CLIFecLogger::restoreBuiltIn();  // not one of ours: not deleted
    EXPECT_EQ(builtIn, LDPCLogger::getLogger());
}

}  // namespace
