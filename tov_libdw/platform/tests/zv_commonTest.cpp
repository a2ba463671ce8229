/*
 * Tests the helpers declared in zv_common.h: GUID texts, error codes, system information, the data
 * folder, process lookup and the identity of an install's agents. Several of these share state
 * that outlives a call, namely the random source, the environment and the calling thread's last
 * error, so tests that change one put it back or reset it. Strings handed out by the library are
 * released with _zv_free(). Process checks compare results with what the running test process
 * knows about itself.
 */
#include "zv_common.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "TestLog.h"
#include "TestSupport.h"

using DWTestLog::captureAll;
using DWTestLog::capturedWith;

namespace {
// Takes the place of the random source and reports failure without writing any bytes.
bool failingRandom(void*, size_t) {
    return false;
}

// Tells an unset variable from an empty one, since LocalAppDataPath puts the environment through
// both states.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        const char* value = getenv(name);
        m_had = value != nullptr;
        if (m_had) m_value = value;
    }
    ~EnvGuard() {
        if (m_had)
            setenv(m_name.c_str(), m_value.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_value;
    bool m_had = false;
};
}  // namespace

TEST(zv_commonTest, GuidsAreRandomVersion4Texts) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        char* guid = _zv_generateGuid();
        ASSERT_NE(nullptr, guid);
        const std::string text = guid;
        // The parts add up to 12 + 1 + 3 + 1 + 15 = 32 lower-case digits without dashes. The fixed
        // 4 is the version and the digit from 8 to b carries the variant.
        EXPECT_TRUE(
            std::regex_match(text, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
            << text;
        seen.insert(text);
        // The address is passed so that the call can also clear the pointer.
        _zv_free(&guid);
        EXPECT_EQ(nullptr, guid);
    }
    EXPECT_EQ(100u, seen.size());
    // A null string and a null address are both accepted and do nothing.
    char* none = nullptr;
    _zv_free(&none);
    _zv_free(nullptr);
}

// Without randomness the GUID is empty, never a fixed value that every caller would share.
TEST(zv_commonTest, GuidWithoutRandomnessIsEmpty) {
    captureAll();
    _zv_setRandomSource(failingRandom);
    char* guid = _zv_generateGuid();
    // The normal source comes back before the first assertion, because a failing ASSERT leaves the
    // test and would pass the failing source on to later tests.
    _zv_setRandomSource(nullptr);
    ASSERT_NE(nullptr, guid);
    EXPECT_STREQ("", guid);
    // The empty text is still a heap string that the caller has to free.
    _zv_free(&guid);
    EXPECT_EQ(1u, capturedWith("getrandom failure").size());
}

TEST(zv_commonTest, ErrorTextsAndThreadLocalLastError) {
    // 18 is the last code with a text, so 19 and -1 test both ends of the range. The %s in text 11
    // comes back as it is, with nothing put in its place.
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {1, "Invalid Argument"},
        {3, "Internal Failure"},
        {4, "Insufficient Memory"},
        {7, "Platform-specific Failure"},
        {10, "File Not Found"},
        {11, "Network Failure. Failed to download %s"},
        {14, "Running of periodic tasks is throttled"},
        {18, "Installer encountered error and could not start the Skyloom client"},
        {19, "Unknown Error"},
        {-1, "Unknown Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.text, zv_errorToString(c.code));
    }

    _zv_setLastError(6);
    EXPECT_EQ(6, zv_getLastError());
    // Starts at -1 so that the 0 expected below must come from the new thread's own last error,
    // not from this variable or from the 6 set here.
    int other = -1;
    std::thread([&] { other = zv_getLastError(); }).join();
    EXPECT_EQ(0, other);
    _zv_setLastError(0);
}

TEST(zv_commonTest, OsInfoTexts) {
    char* version = nullptr;
    char* type = nullptr;
    // Starts at -1 to show that the call writes it.
    int wow64 = -1;
    ASSERT_EQ(0, _zv_getOsInfo(&version, &type, &wow64));
    ASSERT_NE(nullptr, version);
    ASSERT_NE(nullptr, type);
    // "unknown" is the placeholder that stays when the system gives no answer.
    EXPECT_STRNE("unknown", type);
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\(.+\\)"))) << version;
    EXPECT_EQ(0, wow64);
    _zv_free(&version);
    _zv_free(&type);
}

TEST(zv_commonTest, LocalAppDataPath) {
    EnvGuard xdg("XDG_DATA_HOME");
    EnvGuard home("HOME");
    // A null entry removes the variable and "" sets it to empty. Neither is an absolute path, so
    // both lead to the next choice or to failure.
    struct {
        const char* xdg;
        const char* home;
        int result;
        const char* path;
    } cases[] = {
        {"/data/here", "/home/u", 1, "/data/here"},
        {"/data/here//", "/home/u", 1, "/data/here"},
        {nullptr, "/home/u", 1, "/home/u/.local/share"},
        {"relative", "/home/u", 1, "/home/u/.local/share"},  // not absolute: ignored
        {nullptr, nullptr, 0, ""},
        {"", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        // Success does not clear the last error, so the 0 expected below needs this reset.
        _zv_setLastError(0);
        // Zeroed because a failing call leaves the buffer untouched, which then compares equal to
        // "".
        char buffer[260] = {0};
        EXPECT_EQ(c.result, _zv_getLocalAppDataPath(buffer));
        EXPECT_STREQ(c.path, buffer);
        EXPECT_EQ(c.result ? 0 : 3, zv_getLastError());
    }
    // 301 characters do not fit in 260 bytes. The path is refused as a whole, neither cut short
    // nor replaced by the one from HOME.
    const std::string tooLong = "/" + std::string(300, 'x');
    setenv("XDG_DATA_HOME", tooLong.c_str(), 1);
    char buffer[260] = {0};
    EXPECT_EQ(0, _zv_getLocalAppDataPath(buffer));
    EXPECT_EQ(3, zv_getLastError());
    _zv_setLastError(0);
}

TEST(zv_commonTest, LookupProcess) {
    passwd* me = getpwuid(geteuid());
    ASSERT_NE(nullptr, me);

    DWRunningProcess self;
    std::string message;
    ASSERT_TRUE(DWLookupProcess(self, static_cast<uint32_t>(getpid()), message)) << message;
    EXPECT_EQ(static_cast<uint32_t>(getpid()), self.pid);
    EXPECT_EQ(me->pw_name, self.user);
    EXPECT_EQ("", self.domain);
    // Holds as long as the test binary carries this name.
    EXPECT_EQ("zv_commonTest", self.executable);
    char image[4096];
    // readlink() adds no terminator, so the returned length marks the end of the path.
    const ssize_t length = readlink("/proc/self/exe", image, sizeof image - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(image, static_cast<size_t>(length)), self.image);

    if (DWTest::haveProgram("sleep")) {
        DWTest::ChildProcess child;
        ASSERT_TRUE(child.start({"sleep", "30"}));
        DWRunningProcess sleeper;
        // The child may still be between fork and exec.
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(DWLookupProcess(sleeper, static_cast<uint32_t>(child.pid()), message));
            // Before exec the child still shows the test's own image. 200 tries of 10 ms allow it
            // about two seconds.
            if (sleeper.executable == "sleep") break;
            usleep(10000);
        }
        EXPECT_EQ("sleep", sleeper.executable);
        child.stop();
    }

    // A thread's id is not a process; neither is an id above the kernel's limit.
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    DWRunningProcess record;
    // A marker value, which shows that a failed lookup leaves the record as it was.
    record.pid = 77;
    std::thread waiter([&] {
        // The id is published from inside the thread, which then stays alive until done is set.
        // /proc can thus answer for the id, and the refusal has to come from the thread group
        // check.
        tid = syscall(SYS_gettid);
        while (!done) usleep(1000);
    });
    while (tid == 0) usleep(1000);
    for (uint32_t pid : {static_cast<uint32_t>(tid.load()), 0x7FFFFFF0u}) {
        SCOPED_TRACE(pid);
        message.clear();
        EXPECT_FALSE(DWLookupProcess(record, pid, message));
        EXPECT_EQ("requested pid not found", message);
        EXPECT_EQ(77u, record.pid);
    }
    // Set after the last lookup. The loop above uses EXPECT, so a mismatch still gets here and the
    // thread is joined.
    done = true;
    waiter.join();
}

// One install's agents: this user's processes running that program file, by its resolved path,
// never the caller or its parent; a bare name lies in the data folder.
TEST(zv_commonTest, InstanceIdentity) {
    const std::string folder = DWTest::makeTempDir("identity");
    const std::string program = folder + "/skyloom_agent";
    // An empty file is enough, since it is only resolved and never run.
    DWTest::writeFile(program, "");
    symlink(program.c_str(), (folder + "/link").c_str());
    DWInstanceIdentity identity;
    std::string message;
    ASSERT_TRUE(identity.init(folder + "/./link", message)) << message;
    // The expected path is resolved too, as the temporary folder may itself lie behind a link.
    EXPECT_EQ(DWResolveProgramPath(program), identity.image());
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(nullptr, me);
    EXPECT_EQ(me->pw_name, identity.user());

    const auto process = [&](uint32_t pid, const std::string& user, const std::string& image) {
        DWRunningProcess p;
        p.pid = pid;
        p.user = user;
        p.image = image;
        return p;
    };
    const std::string user = me->pw_name, image = identity.image();
    // The large id stands for an unrelated process. The case with the link path fails because a
    // process's image is compared as given and not resolved again. The last two cases match in
    // user and image and are refused for their ids alone.
    struct Case {
        DWRunningProcess process;
        bool matches;
    } cases[] = {
        {process(0x7FFFFFF0u, user, image), true},
        {process(0x7FFFFFF0u, user + "x", image), false},
        {process(0x7FFFFFF0u, user, image + "2"), false},
        {process(0x7FFFFFF0u, user, folder + "/link"), false},
        {process(0x7FFFFFF0u, user, ""), false},
        {process(static_cast<uint32_t>(getpid()), user, image), false},
        {process(static_cast<uint32_t>(getppid()), user, image), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.process.pid) + " " + c.process.user + " " + c.process.image);
        EXPECT_EQ(c.matches, identity.matches(c.process));
    }

    // A bare name is the data folder's program; a missing file keeps its path.
    const char* const home = std::getenv("XDG_DATA_HOME");
    // This part needs XDG_DATA_HOME to be set for the test process.
    ASSERT_NE(nullptr, home);
    ASSERT_TRUE(identity.init("skyloom_other", message));
    EXPECT_EQ(std::string(home) + "/Zorvan/skyloom_other", identity.image());
}

static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
