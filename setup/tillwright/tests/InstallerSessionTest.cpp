// The terminal session: what it shows for each kind of message, Enter for a user message, the
// end of the input, and Ctrl-C answered by IDCANCEL from then on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "DW_Win32.h"
#include "InstallerSession.h"

namespace {

// Plays both ends of a terminal for a session: a pipe stands for the keyboard and a memory stream
// for the screen. The session is handed the raw descriptor and FILE*, so declare the Terminal
// before it, which makes it outlive the session.
struct Terminal {
    Terminal() {
        EXPECT_EQ(0, pipe(input));
        // The stream grows buffer itself and brings buffer and size up to date at a flush or
        // close, not at each write.
        output = open_memstream(&buffer, &size);
    }
    ~Terminal() {
        close(input[0]);
        // A test that closes the write end early stores -1 here, so the descriptor is not closed
        // twice.
        if (input[1] >= 0) close(input[1]);
        // Closing flushes the stream and may still move buffer, so the free has to come after it.
        std::fclose(output);
        std::free(buffer);
    }
    std::string shown() {
        std::fflush(output);
        return std::string(buffer, size);
    }
    int input[2] = {-1, -1};
    char* buffer = nullptr;
    size_t size = 0;
    FILE* output = nullptr;
};

// Fills the fields from number 0 upwards, so a leading "" leaves field 0 empty. Fields without a
// value read back as empty strings.
InstallerRecord record(std::initializer_list<std::string> values) {
    InstallerRecord made(3);
    int field = 0;
    for (const std::string& value : values) made.set(field++, value);
    return made;
}

TEST(InstallerSessionTest, TemplatesAreFilledFromTheRecord) {
    // Field 3 is left unset, so "[3]" becomes nothing, while brackets without a number stay as
    // they are.
    const InstallerRecord data = record({"", "7", "300"});
    struct Case {
        const char* text;
        const char* filled;
    } cases[] = {
        {"attempt [1] of [2]", "attempt 7 of 300"},
        {"[2][1]", "3007"},
        {"[3] [] [x] [", " [] [x] ["},
        {"no fields", "no fields"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.filled, TerminalInstallerSession::fillTemplate(c.text, data)) << c.text;
}

TEST(InstallerSessionTest, TerminalShowsProgressAndWaitsForEnter) {
    Terminal terminal;
    TerminalInstallerSession session(terminal.input[0], terminal.output);
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_PROGRESS, record({"", "0", "4", "0"})));
    // The template arrives here but is filled by the action data that follows: 1 and 4 give
    // "attempt 1 of 4".
    EXPECT_EQ(IDOK, session.processMessage(
                        INSTALLMESSAGE_ACTIONSTART,
                        record({"", "PingTestAct", "Verifying...", "attempt [1] of [2]"})));
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_ACTIONDATA, record({"", "1", "4"})));
    // Adds 2 to the total of 4 set by the first record: 50%, or 15 of the 30 bar cells.
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_PROGRESS, record({"", "2", "2", "0"})));
    const std::string shown = terminal.shown();
    EXPECT_NE(std::string::npos, shown.find("Verifying...\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("\rattempt 1 of 4 [               ")) << shown;
    EXPECT_NE(std::string::npos,
              shown.find("\rattempt 1 of 4 [###############               ]  50%"))
        << shown;

    // A user message returns once a line arrives, and at the end of the input.
    ASSERT_EQ(2, write(terminal.input[1], "x\n", 2));
    // The line is already in the pipe, so the wait for Enter ends at once.
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_USER, record({"Failed to install"})));
    EXPECT_NE(std::string::npos, terminal.shown().find(" 50%\nFailed to install\n"));
    // With the last write end closed, the next read meets the end of the input instead of
    // blocking.
    close(terminal.input[1]);
    terminal.input[1] = -1;
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_USER, record({"again"})));
}

TEST(InstallerSessionTest, CtrlCCancelsEveryLaterMessage) {
    Terminal terminal;
    TerminalInstallerSession session(terminal.input[0], terminal.output);
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_PROGRESS, record({"", "0", "4", "0"})));
    DWSimulateShutdownSignal();
    // Nothing was written and the pipe is still open, so a session that waited for Enter here
    // would hang the test.
    EXPECT_EQ(IDCANCEL, session.processMessage(INSTALLMESSAGE_USER, record({"waits for no one"})));
    EXPECT_EQ(IDCANCEL,
              session.processMessage(INSTALLMESSAGE_PROGRESS, record({"", "2", "1", "0"})));
    // Even with the request taken back the session goes on cancelling, so it must remember the
    // cancellation itself.
    DWConsumeShutdownRequest();
    EXPECT_EQ(IDCANCEL,
              session.processMessage(INSTALLMESSAGE_PROGRESS, record({"", "2", "1", "0"})));
}

TEST(InstallerSessionTest, RecordingCancelsAtItsMessage) {
    // Messages count from 1: the second is refused, and the third is accepted again.
    RecordingInstallerSession session(2);
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_USER, record({"one"})));
    EXPECT_EQ(IDCANCEL, session.processMessage(INSTALLMESSAGE_PROGRESS, record({"", "3", "299"})));
    EXPECT_EQ(IDOK, session.processMessage(INSTALLMESSAGE_USER, record({"three"})));
    ASSERT_EQ(3u, session.messages().size());
    EXPECT_EQ(INSTALLMESSAGE_PROGRESS, session.messages()[1].kind);
    EXPECT_EQ((std::vector<std::string>{"", "3", "299", ""}), session.messages()[1].fields);
}

}  // namespace
