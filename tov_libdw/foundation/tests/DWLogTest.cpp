#include "DWLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/regex.hpp>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "DW.h"
#include "DWFile.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "TestSupport.h"

namespace {

// Keeps the finished lines it is given.
class MemoryWriter : public DWLog::Writer {
public:
    MemoryWriter(std::string* sink, const std::string& name = "memoryWriter",
                 bool* destroyed = nullptr)
        : Writer(name), m_sink(sink), m_destroyed(destroyed) {}
    ~MemoryWriter() override {
        if (m_destroyed) *m_destroyed = true;
    }
    void output(const std::string& line) override { *m_sink += line; }

private:
    std::string* m_sink;
    bool* m_destroyed;
};

class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        DWLog::unregisterAllWriters();
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
    }
    std::string logPath() { return m_dir + "/Logs/debug.log"; }
    std::string m_dir = DWTest::makeTempDir("log");
};

size_t countLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(DWLogVocabulary, SeveritiesChannelsAndMetaChannels) {
    const auto& severities = DWLog::Severity::all();
    ASSERT_EQ(severities.size(), 4u);
    struct {
        const DWLog::Severity* severity;
        unsigned id;
        const char* name;
        const char* abbr;
    } cases[] = {{&DWLog::TRACE, 0, "TRACE", "trce"},
                 {&DWLog::INFO, 1, "INFO", "info"},
                 {&DWLog::WARN, 2, "WARN", "warn"},
                 {&DWLog::ERROR, 3, "ERROR", "eror"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.severity->getId(), c.id);
        EXPECT_EQ(c.severity->toString(), c.name);
        EXPECT_EQ(c.severity->getAbbr(), c.abbr);
        EXPECT_EQ(severities[c.id], c.severity);
        EXPECT_EQ(DWLog::Severity::getByName(DWToLower(c.name)), c.severity);
    }

    const auto& channels = DWLog::Channel::all();
    ASSERT_EQ(channels.size(), 121u);
    for (size_t i = 0; i < channels.size(); ++i) {
        ASSERT_EQ(channels[i]->getId(), i);
        ASSERT_EQ(DWLog::Channel::getByName(channels[i]->toString()), channels[i]);
    }
    struct {
        const DWLog::Channel* channel;
        unsigned id;
        const char* name;
    } named[] = {{&DWLogCh::CONSOLE, 0, "CONSOLE"},
                 {&DWLogCh::KEY_EVENTS, 1, "KEY_EVENTS"},
                 {&DWLogCh::DW_FILE, 41, "DW_FILE"},
                 {&DWLogCh::DW, 85, "DW"},
                 {&DWLogCh::DW_LOGGER, 107, "DW_LOGGER"},
                 {&DWLogCh::DW_WIN32, 110, "DW_WIN32"},
                 {&DWLogCh::CLI_CN_INVALID_MSG, 120, "CLI_CN_INVALID_MSG"}};
    for (const auto& c : named) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.channel->getId(), c.id);
        EXPECT_EQ(c.channel->toString(), c.name);
    }
    EXPECT_EQ(DWLog::Channel::getByName("dw_file"), nullptr);  // names compare exactly

    const auto& metas = DWLog::MetaChannel::all();
    ASSERT_EQ(metas.size(), 11u);
    struct {
        const char* name;
        size_t members;
        const char* first;
        const char* last;
    } meta[] = {
        {"TOV_CACHE", 2, "DN_CACHE_MANAGER", "CLI_CACHE_REQUEST"},
        {"DASHMERE", 9, "CP_DOWNLOAD_TROOUBLESHOOTER", "CLI_DASHMERE"},
        {"CN_DOWNLOAD", 2, "CN_PEER_MANAGER", "CN_LOG_WRITER"},
        {"CLI_DOWNLOAD", 14, "CLI_DOWNLOAD_MANAGER", "DW_PROXY_CONNECTOR"},
        {"CLI_FW", 2, "CLI_FIREWALL_MANAGER", "FW_CHECKER_PEER_MANAGER"},
        {"CLI_LOCALHOST", 2, "CLI_LOCALHOST_CONNECTION", "CLI_LOCALHOST_MANAGER"},
        {"DW_NET_META", 2, "DW_NET_SSL", "DW_NET"},
        {"SHARED_DATA", 3, "CLI_SHARED_DATA", "CLI_FILE_STATE_GUARD"},
        {"CLI_SCHEDULERS", 4, "CLI_SCHEDULER_CONTIGUTRON", "CLI_SCHEDULER"},
        {"MEGA", 4, "DW_MEGA_UTILS", "DW_KEEP_ALIVE_PORT"},
        {"CLI_DOWNLOAD_AND_SCHEDULERS", 18, "CLI_DOWNLOAD_MANAGER", "CLI_SCHEDULER"},
    };
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(meta[i].name);
        EXPECT_EQ(metas[i]->toString(), meta[i].name);
        EXPECT_EQ(DWLog::MetaChannel::getByName(meta[i].name), metas[i]);
        const auto& members = metas[i]->getChannels();
        ASSERT_EQ(members.size(), meta[i].members);
        EXPECT_EQ(members.front()->toString(), meta[i].first);
        EXPECT_EQ(members.back()->toString(), meta[i].last);
    }
}

TEST(DWLogNames, FunctionNamesAndFileNames) {
    struct {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"void A::b(int)", "A::b"},
        {"int main()", "main"},
        {"A::A()", "A::A"},
        {"virtual A::~A()", "A::~A"},
        {"std::string ns::C<int, long>::f(const std::vector<int>&) const", "ns::C<int, long>::f"},
        {"void DWDeleteOrDie(T*&) [with T = DWObject]", "DWDeleteOrDie"},
        {"char* f(char*)", "f"},
        {"const std::map<int, int>& g() &&", "g"},
        {"bool A::operator()(int) const", "A::operator()"},
        {"bool A::operator<(const A&) const", "A::operator<"},
        {"A::b()::<lambda(int)>", "A::b()::<lambda(int)>"},
        {"void {anonymous}::T_x_Test::TestBody()", "T_x_Test::TestBody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pretty);
        EXPECT_EQ(DWLog::functionName(c.pretty), c.expected);
    }
    EXPECT_EQ(DWLog::fileBaseName("/a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(DWLog::fileBaseName("a\\b\\d.cpp"), "d.cpp");
    EXPECT_EQ(DWLog::fileBaseName("e.cpp"), "e.cpp");
    EXPECT_EQ(DWLog::messagePrefix("/x/y.cpp", "void Y::z()", 7), "y.cpp:Y::z(7): ");
}

// The exact layout of a file line: time stamp, ": ", severity, then file:function(line): text.
TEST_F(LogTest, FileLineLayout) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    DW_LOG_WARN(DWLogCh::DW_FILE, "first " + DWIntToString(1));
    DWLog::getFileWriter()->setShowChannel(true);
    DWLog::setWriterPrefix("v1.2 ");
    DW_LOG_ERROR(DWLogCh::DW_FILE, "second");
    DW_LOG_INFO(DWLogCh::DW_FILE, "not enabled by the default filter");
    std::string log = DWTest::readFile(logPath());
    boost::regex layout(
        "[0-9]{6}_[0-9]{6}: \\[warn\\] "
        "DWLogTest\\.cpp:LogTest_FileLineLayout_Test::TestBody\\([0-9]+\\): first 1\n"
        "v1\\.2 [0-9]{6}_[0-9]{6}: \\[eror\\] \\{DW_FILE\\} "
        "DWLogTest\\.cpp:LogTest_FileLineLayout_Test::TestBody\\([0-9]+\\): second\n");
    EXPECT_TRUE(boost::regex_match(log, layout)) << log;
}

TEST_F(LogTest, TextIsBuiltOnlyWhenEnabled) {
    int built = 0;
    auto text = [&built] {
        ++built;
        return std::string("x");
    };
    DW_LOG_TRACE(DWLogCh::DW_FILE, text());
    EXPECT_EQ(built, 0);
    DW_LOG_TRACE(DWLogCh::KEY_EVENTS, text());
    EXPECT_EQ(built, 1);
}

TEST_F(LogTest, LongMessagesAreTruncated) {
    std::string sink;
    MemoryWriter writer(&sink);
    writer.setShowTimestamp(false);
    writer.setShowSeverity(false);
    for (size_t length : {4095u, 4096u, 4097u, 10000u}) {
        SCOPED_TRACE(length);
        std::string message;
        for (size_t i = 0; i < length - 1; ++i) message += static_cast<char>('a' + i % 26);
        message += "\n";
        sink.clear();
        writer.write(DWLogCh::DW, DWLog::WARN, message);
        if (length < 4096) {
            EXPECT_EQ(sink, message);
        } else {
            ASSERT_EQ(sink.size(), 4096u);
            EXPECT_EQ(sink.substr(0, 3951), message.substr(0, 3951));
            EXPECT_EQ(sink.substr(3951, 17), "\n...truncated...\n");
            EXPECT_EQ(sink.substr(3968), message.substr(length - 128));
            EXPECT_EQ(sink.back(), '\n');
        }
    }
}

TEST_F(LogTest, StdWriterShowsSeverityAndMessageOnly) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::StdWriter()));
    testing::internal::CaptureStdout();
    DWLog::log(DWLogCh::DW, DWLog::WARN, "plain\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[warn] plain\n");
}

TEST_F(LogTest, DuplicateWriterNameIsRefused) {
    std::string lines;
    ASSERT_TRUE(DWLog::registerWriter(new MemoryWriter(&lines)));
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    bool destroyed = false;
    std::string other;
    EXPECT_FALSE(DWLog::registerWriter(new MemoryWriter(&other, "fileWriter", &destroyed)));
    EXPECT_TRUE(destroyed);
    EXPECT_NE(lines.find("[warn] DWLog.cpp:DWLog::registerWriter("), std::string::npos) << lines;
    EXPECT_NE(lines.find("): Could not register new writer 'fileWriter', there already exists a "
                         "writer with the same name!\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(DWLog::getFileWriter(), nullptr);  // the first stays
    EXPECT_NE(DWTest::readFile(logPath()).find("Could not register new writer"), std::string::npos);
    DWLog::unregisterAllWriters();
    EXPECT_EQ(DWLog::getFileWriter(), nullptr);
    ASSERT_TRUE(DWLog::registerWriter(new MemoryWriter(&lines, "fileWriter")));
    EXPECT_EQ(DWLog::getFileWriter(), nullptr);  // a writer of another type under the name
}

TEST_F(LogTest, UnopenableLogFileIsReported) {
    std::string lines;
    DWLog::registerWriter(new MemoryWriter(&lines));
    DWTest::writeFile(m_dir + "/plain", "x");
    auto* writer = new DWLog::FileWriter(m_dir + "/plain/debug.log");
    EXPECT_NE(lines.find("Cannot open log file '" + m_dir + "/plain/debug.log', going on."),
              std::string::npos)
        << lines;
    ASSERT_TRUE(DWLog::registerWriter(writer));
    DW_LOG_WARN(DWLogCh::DW, "dropped");  // no file: the line is dropped, nothing breaks
}

std::vector<std::string> uploadFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (auto& entry : std::filesystem::directory_iterator(dir))
        if (DWEndsWith(entry.path().string(), ".upload")) found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(LogTest, RotationHandsOverTheFileAndGoesOn) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    auto writer = DWLog::getFileWriter();
    DWLog::log(DWLogCh::DW, DWLog::WARN, "one\n");
    ASSERT_TRUE(writer->reopen());
    DWLog::log(DWLogCh::DW, DWLog::WARN, "two\n");
    ASSERT_TRUE(writer->reopen());  // same second: must not replace the first upload
    DWLog::log(DWLogCh::DW, DWLog::WARN, "three\n");
    auto uploads = uploadFiles(m_dir + "/Logs");
    ASSERT_EQ(uploads.size(), 2u);
    std::string all;
    for (auto& path : uploads) all += DWTest::readFile(path);
    EXPECT_NE(all.find("one\n"), std::string::npos);
    EXPECT_NE(all.find("two\n"), std::string::npos);
    EXPECT_TRUE(DWEndsWith(DWTest::readFile(logPath()), "] three\n"));
    boost::regex name(".*/debug\\.log\\.[0-9]{6}_[0-9]{6}(_[0-9]+)?\\.upload");
    for (auto& path : uploads) EXPECT_TRUE(boost::regex_match(path, name)) << path;
}

// With no file at the path (removed behind the writer's back) a new one is opened.
TEST_F(LogTest, RotationWithoutFileOpensANewOne) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    auto writer = DWLog::getFileWriter();
    ASSERT_TRUE(DWFileDelete(logPath()));
    EXPECT_TRUE(writer->reopen());
    DWLog::log(DWLogCh::DW, DWLog::WARN, "after\n");
    EXPECT_TRUE(DWEndsWith(DWTest::readFile(logPath()), "[warn] after\n"));
    EXPECT_TRUE(uploadFiles(m_dir + "/Logs").empty());
}

// When the rename fails the old file is opened again, so later lines are not lost.
TEST_F(LogTest, FailedRenameKeepsLogging) {
    std::string lines;
    ASSERT_TRUE(DWLog::registerWriter(new MemoryWriter(&lines)));
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    auto writer = DWLog::getFileWriter();
    DWLog::log(DWLogCh::DW, DWLog::WARN, "before\n");
    // Directories under the upload names of every second from 30 s before to 30 s after now make
    // the move fail, however slowly the test gets to the reopen.
    int64_t now = DWTime::getEpochTimeUsec() / 1000000;
    for (int64_t s = now - 30; s <= now + 30; ++s) {
        time_t t = static_cast<time_t>(s);
        tm utc{};
        gmtime_r(&t, &utc);
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "%02d%02d%02d_%02d%02d%02d", utc.tm_year % 100,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        ASSERT_EQ(mkdir((logPath() + "." + stamp + ".upload").c_str(), 0700), 0);
    }
    EXPECT_FALSE(writer->reopen());
    EXPECT_NE(lines.find("Cannot rename log file " + logPath()), std::string::npos)
        << lines.substr(0, 2000);
    DWLog::log(DWLogCh::DW, DWLog::WARN, "after\n");
    std::string log = DWTest::readFile(logPath());
    EXPECT_NE(log.find("before\n"), std::string::npos);
    // The reason the move gives is in the file too, not only the bare failure line.
    EXPECT_NE(log.find("Couldn't move file"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot rename log file " + logPath()), std::string::npos) << log;
    EXPECT_TRUE(DWEndsWith(log, "[warn] after\n")) << log;
}

// At its size cap the file is rotated before the line that would pass it: no file is ever over
// the cap and no line is lost.
TEST_F(LogTest, TheSizeCapRotatesTheFile) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    auto writer = DWLog::getFileWriter();
    const uint64_t cap = 4096;
    writer->setMaxSize(cap);
    const int count = 200;
    for (int i = 0; i < count; ++i)
        DWLog::log(DWLogCh::DW, DWLog::WARN,
                   "line " + std::to_string(i) + std::string(80, '.') + "\n");
    std::vector<std::string> files = uploadFiles(m_dir + "/Logs");
    EXPECT_GE(files.size(), 4u);
    EXPECT_EQ(files.size(), writer->getSizeRotations());
    files.push_back(logPath());
    std::string all;
    for (const std::string& path : files) {
        EXPECT_LE(std::filesystem::file_size(path), cap) << path;
        all += DWTest::readFile(path);
    }
    EXPECT_EQ(static_cast<size_t>(count), countLines(all));
    EXPECT_NE(std::string::npos, all.find("] line 199."));
}

// While the rotation fails the file stays at its cap: the lines past it are dropped.
TEST_F(LogTest, AFailedSizeRotationKeepsTheFileAtItsCap) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    auto writer = DWLog::getFileWriter();
    // Directories under every upload name from 30 s before to 30 s after now: the moves fail.
    const int64_t now = DWTime::getEpochTimeUsec() / 1000000;
    for (int64_t s = now - 30; s <= now + 30; ++s) {
        time_t t = static_cast<time_t>(s);
        tm utc{};
        gmtime_r(&t, &utc);
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "%02d%02d%02d_%02d%02d%02d", utc.tm_year % 100,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        ASSERT_EQ(mkdir((logPath() + "." + stamp + ".upload").c_str(), 0700), 0);
    }
    writer->setMaxSize(4096);
    for (int i = 0; i < 200; ++i)
        DWLog::log(DWLogCh::DW, DWLog::WARN,
                   "line " + std::to_string(i) + std::string(80, '.') + "\n");
    EXPECT_LE(std::filesystem::file_size(logPath()), 4096u);
    EXPECT_NE(std::string::npos, DWTest::readFile(logPath()).find("] line 0."));
    EXPECT_EQ(0u, writer->getSizeRotations());
}

// Lines of four threads during rotations: every line lands whole in exactly one file.
TEST_F(LogTest, ConcurrentLinesSurviveRotation) {
    ASSERT_TRUE(DWLog::registerWriter(new DWLog::FileWriter(logPath())));
    const int threads = 4, perThread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                DWLog::log(DWLogCh::DW, DWLog::WARN,
                           "t" + std::to_string(t) + " line " + std::to_string(i) + "\n");
        });
    for (int r = 0; r < 40; ++r) DWLog::getFileWriter()->reopen();
    for (auto& w : workers) w.join();
    std::string all = DWTest::readFile(logPath());
    for (auto& path : uploadFiles(m_dir + "/Logs")) all += DWTest::readFile(path);
    EXPECT_EQ(countLines(all), static_cast<size_t>(threads * perThread));
    for (int t = 0; t < threads; ++t)
        EXPECT_NE(
            all.find("] t" + std::to_string(t) + " line " + std::to_string(perThread - 1) + "\n"),
            std::string::npos);
    boost::regex line("\\[warn\\] t[0-3] line [0-9]+");
    size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
        std::string one = all.substr(start, end - start);
        ASSERT_TRUE(boost::regex_search(one, line)) << one;
        start = end + 1;
    }
}

TEST(DWLogErrors, ErrorTexts) {
    std::string text;
    DWLog::formatSystemError(0, &text);
    EXPECT_EQ(text, "[0] <No error.>");
    DWLog::formatLibCError(0, &text);
    EXPECT_EQ(text, "[0] <No error.>");
    DWLog::formatSystemError(ENOENT, &text);
    EXPECT_EQ(text, "[2] No such file or directory");
    DWLog::formatSystemError(0x80000005u, &text);
    EXPECT_TRUE(DWStartsWith(text, "[2147483653] ")) << text;
    DWLog::formatLibCError(-3, &text);
    EXPECT_TRUE(DWStartsWith(text, "[-3] ")) << text;
    errno = EACCES;
    DWLog::getSystemErrorMessage(&text);
    EXPECT_EQ(text, "[13] Permission denied");
    errno = ECONNREFUSED;
    DWLog::netErrorMessage(&text);
    EXPECT_EQ(text, "[111] Connection refused");
    errno = ENOENT;
    DWLog::errorMessageLibC(&text);
    EXPECT_EQ(text, "[2] No such file or directory");
    EXPECT_EQ(DWLog::getDumpDirectory(), "Logs/dump");
}

}  // namespace
