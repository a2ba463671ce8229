// Crash reports: what a fault leaves behind, in child processes (death tests) that crash for
// real, and the requested report of a healthy process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/regex.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DW.h"
#include "DWBreakpad.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DW_Win32.h"
#include "TestSupport.h"

// The C++ runtime's hook for a call to a pure virtual function, declared here so that a test can
// call it directly.
extern "C" void __cxa_pure_virtual();

namespace {

namespace fs = std::filesystem;

// A folder below the program's root that parent and child (which re-runs the test) agree on.
std::string crashDir(const std::string& name) {
    // Each test passes its own name, so no test counts the reports of another: "nullwrite" gives
    // crash-nullwrite.
    return DWTest::tempRoot() + "/crash-" + name;
}

// Called by parent and child alike before the crash: a fresh folder with Logs (and Logs/dump).
void prepare(const std::string& dir, bool withDumpFolder = true) {
    // The tests count the files in Logs/dump, so a report left by an earlier run would make
    // onlyReportId fail.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir + "/Logs");
    if (withDumpFolder) fs::create_directories(dir + "/Logs/dump");
}

// In the child: the library started in the folder, its log file open, the handler installed.
void startIn(const std::string& dir, bool install, const std::string& logPath = "") {
    // Must come before breakpadInit, which takes its dump folder from the current directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    DWInit("zorvan");
    DWLog::registerWriter(
        new DWLog::FileWriter(logPath.empty() ? dir + "/Logs/debug.log" : logPath));
    // Without this step the library still catches fatal signals but has no report folder, which is
    // the case the first test needs.
    if (install) DWBreakpad::breakpadInit();
}

// With the error_code overload a missing folder gives an empty list instead of an exception.
std::vector<std::string> dumps(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir + "/Logs/dump", error))
        names.push_back(entry.path().filename().string());
    return names;
}

// The single report's id (file name without ".dmp"); fails the test unless there is one.
std::string onlyReportId(const std::string& dir) {
    std::vector<std::string> names = dumps(dir);
    // ASSERT_ macros only work in functions returning void, so the count is expected first and
    // then tested again to leave. Callers check for the empty id.
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return "";
    EXPECT_TRUE(boost::regex_match(names[0], boost::regex("[0-9a-f]{32}\\.dmp"))) << names[0];
    struct stat st {};
    EXPECT_EQ(stat((dir + "/Logs/dump/" + names[0]).c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return names[0].substr(0, 32);
}

std::string report(const std::string& dir, const std::string& id) {
    return DWTest::readFile(dir + "/Logs/dump/" + id + ".dmp");
}

TEST(DWBreakpadDeathTest, BeforeInitAFatalSignalLeavesOnlyTheAbortLines) {
    const std::string dir = crashDir("before");
    prepare(dir);
    // Only the child runs this lambda; the parent just waits for its end and reads the files it
    // left.
    auto crash = [&] {
        startIn(dir, false);
        kill(getpid(), SIGSEGV);
    };
    // ExitedWithCode asks for a normal exit, so a child killed by the signal itself would fail
    // here. The same holds for the other death tests.
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string log = DWTest::readFile(dir + "/Logs/debug.log");
    EXPECT_NE(log.find("Signal 'SIGSEGV' caught, aborting pid: "), std::string::npos) << log;
    EXPECT_NE(log.find("---- ERROR: UNCLEAN SHUTDOWN for pid: "), std::string::npos);
    EXPECT_NE(log.find("miniDump requested before breakpad was initialized"), std::string::npos);
    EXPECT_EQ(log.find("minidumpCallback"), std::string::npos);
    EXPECT_TRUE(dumps(dir).empty());
}

TEST(DWBreakpadDeathTest, AfterInitAFatalSignalLeavesOneReport) {
    const std::string dir = crashDir("after");
    prepare(dir);
    auto crash = [&] {
        startIn(dir, true);
        kill(getpid(), SIGSEGV);
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string id = onlyReportId(dir);
    ASSERT_FALSE(id.empty());
    const std::string log = DWTest::readFile(dir + "/Logs/debug.log");
    // The library logs the folder with symbolic links resolved, so the expected path is resolved
    // too.
    const std::string folder = fs::canonical(dir).string() + "/Logs/dump";
    // regex_match must fit the whole log, so these three lines have to be its last, in this order.
    // The leading .* takes in everything logged earlier, because a dot in Boost's default syntax
    // also matches a newline.
    boost::regex lines(
        ".*: \\[warn\\] DW\\.cpp:DWAbort\\(0\\): ---- ERROR: UNCLEAN SHUTDOWN for pid: [0-9]+ "
        "----\n"
        "[0-9_]+: \\[warn\\] DWBreakpad\\.cpp:DWBreakpad::filterCallback\\(0\\): Exception\n"
        "[0-9_]+: \\[warn\\] DWBreakpad\\.cpp:DWBreakpad::minidumpCallback\\(0\\): "
        "minidumpCallback - dumped: " +
        folder + "/" + id + "\n");
    EXPECT_TRUE(boost::regex_match(log, lines)) << log;
    const std::string text = report(dir, id);
    // The newlines on both sides make this a whole line of the report, not part of a longer one.
    EXPECT_NE(text.find("\nsignal: 11 SIGSEGV\n"), std::string::npos) << text;
    // kill(2) from the process itself: its own pid as the sender.
    EXPECT_TRUE(boost::regex_search(text, boost::regex("^pid: ([0-9]+)\n(.*\n)*sender: \\1\n")));
    // The registers have their x86-64 names; rip is the instruction pointer.
    EXPECT_NE(text.find("\nrip 0x"), std::string::npos);
    EXPECT_NE(text.find("\nbacktrace:\n0x"), std::string::npos);
    EXPECT_NE(text.find("[stack]"), std::string::npos);  // the copy of the maps
}

// Kept out of line and named, so that the report's frames can be resolved to it.
// The sanitizer would catch the store before the processor does.
__attribute__((noinline, no_sanitize("undefined"))) void crashReportNullWrite() {
    // The second volatile makes the compiler load the pointer at run time, so it cannot use the
    // null it was given. The first keeps the store itself.
    volatile int* volatile target = nullptr;
    *target = 1;
}

// The first frames of the report, less the program's load base, name the faulting function.
TEST(DWBreakpadDeathTest, NullWriteFramesResolveToTheFaultingFunction) {
    if (!DWTest::haveProgram("addr2line")) GTEST_SKIP() << "no addr2line";
    const std::string dir = crashDir("nullwrite");
    prepare(dir);
    auto crash = [&] {
        startIn(dir, true);
        crashReportNullWrite();
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string id = onlyReportId(dir);
    ASSERT_FALSE(id.empty());
    const std::string text = report(dir, id);
    // The report gives the address the store went to, which is the null target.
    EXPECT_NE(text.find("\naddress: 0x0000000000000000\n"), std::string::npos) << text;

    // The child runs the same program, so this path is also the one in its maps. Its load base has
    // to come from the report, since address randomization can place parent and child differently.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::istringstream in(text);
    std::string line;
    std::vector<uint64_t> frames;
    uint64_t base = 0;
    // Says which section the current line belongs to. The headings "backtrace:" and "maps:" switch
    // it and are not parsed themselves.
    enum { HEAD, FRAMES, MAPS } part = HEAD;
    while (std::getline(in, line)) {
        // "rip 0x401136" less its first four characters is "0x401136", and stoull in base 16
        // accepts the 0x. This is the faulting instruction itself, so nothing is subtracted,
        // unlike for the return addresses below.
        if (line.rfind("rip 0x", 0) == 0)
            frames.push_back(std::stoull(line.substr(4), nullptr, 16));
        if (line == "backtrace:") {
            part = FRAMES;
        } else if (line == "maps:") {
            part = MAPS;
        } else if (part == FRAMES && frames.size() < 12) {
            // Return addresses point after the call.
            frames.push_back(std::stoull(line, nullptr, 16) - 1);
        } else if (part == MAPS && base == 0 && line.size() > exe.size() &&
                   line.compare(line.size() - exe.size(), exe.size(), exe) == 0) {
            // A line starting "7f10a000-7f10c000" gives 0x7f10a000. Maps are listed by rising
            // address, and once base is set later matches are passed over, so this is the
            // program's lowest mapping.
            base = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        }
    }
    // Without a base the offsets below would be meaningless, so the test stops here and prints the
    // report.
    ASSERT_NE(base, 0u) << text;
    std::vector<std::string> argv = {"addr2line", "-f", "-e", exe};
    for (uint64_t frame : frames) {
        char hex[24];
        // Frame 0x555555556a34 with base 0x555555554000 becomes 0x2a34, an offset addr2line can
        // look up in the file. A frame in a shared library gives an offset outside the program,
        // which does not matter, as one matching name is enough.
        snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(frame - base));
        argv.push_back(hex);
    }
    const std::string names = DWTest::runAndCapture(argv);
    // addr2line prints the mangled name here, which still contains the plain one.
    EXPECT_NE(names.find("crashReportNullWrite"), std::string::npos) << names;
}

// Nothing sets this flag. Reading it gives the recursion a possible end, so the compiler cannot
// treat it as endless.
std::atomic<bool> s_stopRecursion{false};
int recurse(int depth) {
    // Each call takes at least 512 bytes, so a stack of 8 MiB is used up in fewer than 16384
    // calls. The volatile array, read again after the inner call returns, keeps the recursion from
    // being turned into a loop.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (s_stopRecursion.load()) return frame[0];
    return recurse(depth + 1) + frame[0];
}

// A handler cannot run on the stack that has just overflowed, so a report here shows that threads
// from DWThreadOpen have a separate stack for signals.
TEST(DWBreakpadDeathTest, StackOverflowInALibraryThreadLeavesAReport) {
    const std::string dir = crashDir("overflow");
    prepare(dir);
    auto crash = [&] {
        startIn(dir, true);
        uint32_t thread = DWThreadOpen(
            "overflow", [](void*) { recurse(0); }, nullptr);
        // Joins the thread, so the child stays alive until the overflow ends it.
        DWThreadClose(thread);
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string id = onlyReportId(dir);
    ASSERT_FALSE(id.empty());
    EXPECT_NE(report(dir, id).find("\nsignal: 11 SIGSEGV\n"), std::string::npos);
    EXPECT_NE(DWTest::readFile(dir + "/Logs/debug.log").find("minidumpCallback - dumped: "),
              std::string::npos);
}

// The logging thread is stopped inside the file writer (its lock held) by a full pipe, then
// faults there: the report and its line need neither that lock nor the allocator.
TEST(DWBreakpadDeathTest, FaultWhileHoldingTheFileWriterLockStillReports) {
    const std::string dir = crashDir("locked");
    prepare(dir);
    const std::string fifo = dir + "/Logs/pipe.log";
    const std::string drained = dir + "/drained.log";
    const std::string crashLog = dir + "/crash.log";
    auto crash = [&] {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The read end is opened before startIn opens the pipe for writing, because a writer would
        // otherwise wait for a reader. O_NONBLOCK keeps this open from waiting for a writer in
        // turn.
        const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(readEnd, 0);
        startIn(dir, true, fifo);
        // After the pipe, a plain file: it gets the crash lines once the pipe is drained.
        DWLog::_addCrashDescriptor(open(crashLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
        std::atomic<long> lines{0};
        // A Linux pipe holds 64 KiB by default, room for fewer than 328 of these messages, so the
        // thread soon blocks in its write.
        std::thread logger([&lines] {
            for (;;) {
                DW_LOG_WARN(DWLogCh::DW, std::string(200, 'x'));
                ++lines;
            }
        });
        // Blocked once the count stands still.
        long last = -1;
        // Two readings 300 ms apart must agree. Starting from -1 makes sure the first comparison
        // differs and at least one pause takes place.
        while (lines.load() != last) {
            last = lines.load();
            usleep(300000);
        }
        // Sent to the thread and not to the process, so the handler runs in the very thread that
        // is blocked in the writer.
        pthread_kill(logger.native_handle(), SIGSEGV);
        const int out = open(drained.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        static char buffer[65536];
        // The crash lines go to the pipe first, and it is full, so the handler can only get on
        // while this loop empties it. The loop has no end of its own; the handler's exit stops the
        // process.
        for (;;) {
            ssize_t n = read(readEnd, buffer, sizeof(buffer));
            if (n > 0) {
                ssize_t ignored = write(out, buffer, static_cast<size_t>(n));
                (void)ignored;
            } else {
                // An empty pipe makes the non-blocking read fail at once, so pause briefly before
                // trying again.
                usleep(10000);
            }
        }
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string id = onlyReportId(dir);
    ASSERT_FALSE(id.empty());
    const std::string log = DWTest::readFile(crashLog);
    EXPECT_NE(log.find("minidumpCallback - dumped: " + fs::canonical(dir).string() + "/Logs/dump/" +
                       id + "\n"),
              std::string::npos)
        << log;
}

// Logs exists, because the log file goes there, but Logs/dump does not. SIGBUS also takes a second
// signal through the handler.
TEST(DWBreakpadDeathTest, MissingDumpFolderLogsTheFailure) {
    const std::string dir = crashDir("nofolder");
    prepare(dir, false);
    auto crash = [&] {
        startIn(dir, true);
        kill(getpid(), SIGBUS);
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string log = DWTest::readFile(dir + "/Logs/debug.log");
    EXPECT_NE(log.find("minidumpCallback - dump file generation file failed!, path was: " +
                       fs::canonical(dir).string() + "/Logs/dump\n"),
              std::string::npos)
        << log;
}

// The abort path of the library and the pure-call hook ask for the same report.
void expectRequestedReport(const std::string& name, void (*fault)()) {
    // The fault is a plain function pointer, so callers pass lambdas without captures. The name
    // also picks the test's folder.
    const std::string dir = crashDir(name);
    prepare(dir);
    auto crash = [&] {
        startIn(dir, true);
        fault();
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(255), "");
    const std::string id = onlyReportId(dir);
    ASSERT_FALSE(id.empty());
    // No signal caused this report, so it carries 0 and the word "requested".
    EXPECT_NE(report(dir, id).find("\nsignal: 0 requested\n"), std::string::npos);
    EXPECT_NE(DWTest::readFile(dir + "/Logs/debug.log")
                  .find("minidumpCallback - dumped: " + fs::canonical(dir).string() +
                        "/Logs/dump/" + id + "\n"),
              std::string::npos);
}

TEST(DWBreakpadDeathTest, AbortWritesAReport) {
    expectRequestedReport("abort", [] { DWAbort(); });
}

TEST(DWBreakpadDeathTest, PureCallWritesAReport) {
    expectRequestedReport("purecall", [] { __cxa_pure_virtual(); });
}

// ---- in this process ----

class BreakpadTest : public ::testing::Test {
protected:
    // The old directory is noted before the change so that TearDown can return to it. Tests call
    // breakpadInit themselves, after this has made the temporary folder current.
    void SetUp() override {
        m_previous = DWGetCurrentDirectory();
        m_dir = DWTest::makeTempDir("breakpad");
        fs::create_directories(m_dir + "/Logs/dump");
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        DWInit("zorvan");
        // The channel settings are shared by the whole process, so TearDown puts the empty filter
        // back.
        DWLog::s_channelConfig.setFilterFromString("DW_BREAKPAD,*");
        DWLog::registerWriter(new DWLog::FileWriter(m_dir + "/Logs/debug.log"));
    }
    void TearDown() override {
        // The handler outlives a test unless removed, and the next one may rely on starting
        // without it, as RequestedReportNeedsTheHandler does.
        DWBreakpad::breakpadUninstall();
        DWLog::unregisterAllWriters();
        DWLog::s_channelConfig.setFilterFromString("");
        DWShutdown();
        ASSERT_EQ(chdir(m_previous.c_str()), 0);
    }
    // Reads the file anew at each call, so it includes lines written since the last one.
    std::string log() { return DWTest::readFile(m_dir + "/Logs/debug.log"); }
    std::string m_previous;
    std::string m_dir;
};

TEST_F(BreakpadTest, RequestedReportNeedsTheHandler) {
    // No breakpadInit has run yet: the request fails, logs why and leaves no file.
    EXPECT_FALSE(DWBreakpad::writeMiniDump());
    EXPECT_NE(log().find("DWBreakpad::writeMiniDump("), std::string::npos);
    EXPECT_NE(log().find("miniDump requested before breakpad was initialized\n"),
              std::string::npos);
    EXPECT_TRUE(dumps(m_dir).empty());

    EXPECT_TRUE(DWBreakpad::breakpadInit());
    EXPECT_TRUE(DWBreakpad::writeMiniDump());
    const std::string id = onlyReportId(m_dir);
    ASSERT_FALSE(id.empty());
    const std::string text = report(m_dir, id);
    EXPECT_NE(text.find("\nsignal: 0 requested\n"), std::string::npos) << text;
    // A healthy process has its registers recorded too.
    EXPECT_NE(text.find("\nrip 0x"), std::string::npos);
    EXPECT_NE(log().find("minidumpCallback - dumped: " + fs::canonical(m_dir).string() +
                         "/Logs/dump/" + id + "\n"),
              std::string::npos)
        << log();
    // Each report has its own name.
    EXPECT_TRUE(DWBreakpad::writeMiniDump());
    // The process goes on after a requested report, so the first file is still there beside the
    // second.
    EXPECT_EQ(dumps(m_dir).size(), 2u);
}

TEST_F(BreakpadTest, SecondInitKeepsTheFirstFolder) {
    EXPECT_TRUE(DWBreakpad::breakpadInit());
    // Copied into a string, so the later comparison is by content and does not depend on the
    // library's own buffer.
    const std::string first = DWBreakpad::getDumpFolder();
    EXPECT_EQ(first, fs::canonical(m_dir).string() + "/Logs/dump");
    const std::string other = DWTest::makeTempDir("elsewhere");
    ASSERT_EQ(chdir(other.c_str()), 0);
    // A repeated call reports success although the current directory has changed and the folder
    // stays as it was.
    EXPECT_TRUE(DWBreakpad::breakpadInit());
    EXPECT_EQ(DWBreakpad::getDumpFolder(), first);
    const std::string text = log();
    size_t count = 0;
    // Each hit is counted and ++at steps past its start, so the next search finds a later one.
    // Both calls log the line, hence two.
    for (size_t at = 0; (at = text.find("): breakpad initialized!\n", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 2u) << text;
}

TEST_F(BreakpadTest, OverlongFolderFallsBackToTheRelativeOne) {
    std::string deep = m_dir;
    while (deep.size() < 300) deep += "/deeper-folder-name";
    // Each turn adds 19 characters, so the path ends between 300 and 318 long if the temporary
    // folder was shorter. Every part stays well below the usual limit of 255 bytes for one name.
    fs::create_directories(deep);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_TRUE(DWBreakpad::breakpadInit());
    // The relative folder depends on the current directory at the time of use, unlike the absolute
    // one in the test above.
    EXPECT_STREQ(DWBreakpad::getDumpFolder(), "./Logs/dump");
    EXPECT_NE(log().find("error converting " + fs::canonical(deep).string() +
                         "/Logs/dump, using Logs/dump\n"),
              std::string::npos)
        << log();
}

TEST_F(BreakpadTest, DumpCallbackTexts) {
    // Too long for the callback's name conversion, which the four characters of "0123" are not.
    const std::string longId(80, 'a');
    // The callback is called directly, so no report is written. The long id appears twice because
    // that one case logs two lines, and each row checks for one.
    struct {
        const char* folder;
        const char* id;
        bool succeeded;
        const char* expected;
    } cases[] = {
        {"/x/Logs/dump", "0123", true, "minidumpCallback - dumped: /x/Logs/dump/0123\n"},
        {nullptr, nullptr, true, "minidumpCallback - dumped: NULL/NULL\n"},
        {"/x/Logs/dump", "0123", false,
         "minidumpCallback - dump file generation file failed!, path was: /x/Logs/dump\n"},
        {"/x", longId.c_str(), true, "mindumpCallback - breakpad dump name conversion failed\n"},
        {"/x", longId.c_str(), true, "minidumpCallback - dumped: /x/<conversion error>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The callback hands back the success flag it was given, even when the name conversion
        // fails.
        EXPECT_EQ(
            DWBreakpad::minidumpCallback(c.folder, c.id, nullptr, nullptr, nullptr, c.succeeded),
            c.succeeded);
        // The log is not emptied between rows, so each expected text has to differ from those
        // before it.
        EXPECT_NE(log().find(c.expected), std::string::npos) << log();
    }
    EXPECT_TRUE(DWBreakpad::filterCallback(nullptr, nullptr, nullptr));
    EXPECT_NE(log().find("DWBreakpad::filterCallback(0): Exception\n"), std::string::npos);
}

}  // namespace
