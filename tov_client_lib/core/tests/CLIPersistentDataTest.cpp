#include "CLIPersistentData.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "DWFile.h"
#include "DWJson.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

// A section of the journal: one JSON object, saved whole.
class Section : public DWPersistable {
public:
    void loadJson(DWJsonObject* json) override {
        data.copyFrom(*json);
        delete json;
    }
    void clear() override { data.clear(); }
    DWJsonObject* getJsonRepresentation() override {
        return DWJsonCast<DWJsonObject>(data.clone());
    }
    DWJsonObject* getPersistentJson() override {
        ++reads;
        if (onRead) onRead(reads);  // stands for another thread changing the section between reads
        return DWJsonCast<DWJsonObject>(data.clone());
    }
    void set(const std::string& name, const std::string& value) {
        data.replace(name, new DWJsonString(value));
    }
    // The members in name order (the object's own order is a hash table's).
    std::string text() const {
        std::map<std::string, std::string> members;
        for (const auto& member : data) members[member.first] = member.second->serialize();
        std::string result;
        for (const auto& member : members) result += member.first + "=" + member.second + ";";
        return result;
    }

    DWJsonObject data;
    int reads = 0;
    std::function<void(int)> onRead;
};

// The journal with its policy hooks reachable; can make a number of appends fail torn.
class Journal : public CLIPersistentData {
public:
    using CLIPersistentData::CLIPersistentData;
    using CLIPersistentData::onFullSave;
    bool persistJsonDiff(const DWJsonObject* record, std::string& text) override {
        if (tearAppends > 0 && !record->empty()) {
            --tearAppends;
            // What an append cut short leaves behind.
            const std::string torn = "\n{\"upd";
            DWFileAppend(getPath(), torn.data(), static_cast<int32_t>(torn.size()));
            return false;
        }
        return CLIPersistentData::persistJsonDiff(record, text);
    }
    int tearAppends = 0;
};

const char* const S_LABELS[] = {"files", "downloadrequests", "supportresources", "globalData",
                                "cookieJar"};

// The five sections of the client's journal, over one folder.
struct State {
    explicit State(const std::string& folder, const std::string& ini = "") : config(ini, false) {
        DWPersistentData::PersistableMap map;
        for (const char* label : S_LABELS) map[label] = &sections[label];
        journal = std::make_unique<Journal>(folder, map, config);
    }
    std::map<std::string, std::string> texts() const {
        std::map<std::string, std::string> result;
        for (const auto& entry : sections) result[entry.first] = entry.second.text();
        return result;
    }

    CLIConfig config;
    std::map<std::string, Section> sections;
    std::unique_ptr<Journal> journal;
};

// A change record whose line ("\n" + record) is exactly length bytes (at least 68).
DWJsonObject* recordOfLength(size_t length) {
    auto build = [](size_t pad) {
        DWJsonObject* values = new DWJsonObject();
        values->replace("v", new DWJsonString(std::string(pad, 'x')));
        DWJsonObject* labels = new DWJsonObject();
        labels->replace("globalData", values);
        DWJsonObject* record = new DWJsonObject();
        record->replace("updates", labels);
        return record;
    };
    DWJsonObject* probe = build(0);
    std::string text = "\n";
    probe->serializeTo(text, 0);
    delete probe;
    return build(length - text.size());
}

class CLIPersistentDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
        m_folder = DWTest::makeTempDir("state");
        m_path = m_folder + "/tov_state.json";
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    std::string m_folder;
    std::string m_path;
};

TEST_F(CLIPersistentDataTest, AppendsUntilTheRatioIsPassedThenRewrites) {
    State state(m_folder);
    Journal& journal = *state.journal;
    state.sections["files"].set("a", "1");
    ASSERT_TRUE(journal.saveFull());
    const std::string rewritten = DWTest::readFile(m_path);
    // A base of 1,000 bytes: appending 9,000 bytes reaches ten times, which is not yet more.
    journal.onFullSave(std::string(1000, ' '));
    std::unique_ptr<DWJsonObject> record(recordOfLength(9000));
    std::string text;
    ASSERT_TRUE(journal.persistJsonDiff(record.get(), text));
    EXPECT_EQ(9000u, text.size());
    EXPECT_EQ(10000, journal.getCurrentSize());
    EXPECT_EQ(rewritten + text, DWTest::readFile(m_path));
    EXPECT_EQ(0u, DWTestLog::countLogged("doing full rewrite"));

    record.reset(recordOfLength(100));
    ASSERT_TRUE(journal.persistJsonDiff(record.get(), text));
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "tov_state.json increased in size by 10.00x, doing full rewrite."));
    // The rewrite replaced the file with the whole state, without the record's line.
    EXPECT_EQ(rewritten, DWTest::readFile(m_path));
    EXPECT_EQ(static_cast<int64_t>(rewritten.size()), journal.getBaseSize());
    EXPECT_EQ(journal.getBaseSize(), journal.getCurrentSize());
}

// The change save that passes the ratio rewrites the file from a later read of the sections;
// a member added between that read and the change save's own must still have its removal written.
TEST_F(CLIPersistentDataTest, RemovalAfterRatioRewriteIsWritten) {
    State state(m_folder, "StateFullRewriteRatio=1\n");
    Section& files = state.sections["files"];
    files.set("a", "1");
    ASSERT_TRUE(state.journal->saveFull());

    files.set("a", "2");
    const int before = files.reads;
    // The change save reads once, the rewrite inside it a second time: "x" lands in between.
    files.onRead = [&](int n) {
        if (n == before + 2) files.set("x", "deleted later");
    };
    ASSERT_TRUE(state.journal->saveChanges());
    files.onRead = nullptr;
    ASSERT_EQ(1u, DWTestLog::countLogged("doing full rewrite"));

    files.data.remove("x");
    ASSERT_TRUE(state.journal->saveChanges());
    State restarted(m_folder);
    restarted.journal->jsonImport();
    EXPECT_EQ("a=\"2\";", restarted.sections["files"].text());
    EXPECT_EQ(state.texts(), restarted.texts());
}

TEST_F(CLIPersistentDataTest, RatioComesFromTheConfiguration) {
    struct {
        const char* ini;
        size_t firstLine;  // appended after a 1,000-byte rewrite
        bool firstRewrites;
        const char* logged;
    } cases[] = {
        {"StateFullRewriteRatio=1.5\n", 500, false, "by 1.50x, doing"},
        {"StateFullRewriteRatio=1.5\n", 501, true, "by 1.50x, doing"},
        {"StateFullRewriteRatio=0\n", 100, true, "by 0.00x, doing"},
        {"", 9000, false, "by 10.00x, doing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + std::to_string(c.firstLine));
        DWTestLog::startCapture();
        State state(DWTest::makeTempDir("ratio"), c.ini);
        ASSERT_TRUE(state.journal->saveFull());
        state.journal->onFullSave(std::string(1000, ' '));
        std::unique_ptr<DWJsonObject> record(recordOfLength(c.firstLine));
        std::string text;
        ASSERT_TRUE(state.journal->persistJsonDiff(record.get(), text));
        EXPECT_EQ(c.firstRewrites ? 1u : 0u, DWTestLog::countLogged(c.logged));
        if (c.firstRewrites) continue;
        record.reset(recordOfLength(100));
        ASSERT_TRUE(state.journal->persistJsonDiff(record.get(), text));
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
}

TEST_F(CLIPersistentDataTest, SaveWithoutChangesWritesNothing) {
    State state(m_folder);
    state.sections["globalData"].set("guid", "g");
    ASSERT_TRUE(state.journal->saveFull());
    const std::string before = DWTest::readFile(m_path);
    const int64_t base = state.journal->getBaseSize();
    EXPECT_TRUE(state.journal->saveChanges());
    EXPECT_TRUE(state.journal->saveChanges());
    EXPECT_EQ(before, DWTest::readFile(m_path));
    EXPECT_EQ(base, state.journal->getBaseSize());
    EXPECT_EQ(base, state.journal->getCurrentSize());
}

// A restart reads back every section, whether the last save was a rewrite or an append, and a
// line torn by a crash in the middle of an append costs only that line.
TEST_F(CLIPersistentDataTest, RestartReproducesEverySection) {
    State state(m_folder);
    for (const char* label : S_LABELS) state.sections[label].set("name", label);
    state.journal->jsonImport();  // nothing there yet: the sections start empty
    for (const char* label : S_LABELS) state.sections[label].set("name", label);
    ASSERT_TRUE(state.journal->saveFull());
    {
        State restarted(m_folder);
        restarted.journal->jsonImport();
        EXPECT_EQ(state.texts(), restarted.texts());
    }
    state.sections["cookieJar"].set("c", "1");
    state.sections["files"].data.remove("name");
    ASSERT_TRUE(state.journal->saveChanges());
    EXPECT_GT(state.journal->getCurrentSize(), state.journal->getBaseSize());
    {
        State restarted(m_folder);
        restarted.journal->jsonImport();
        EXPECT_EQ(state.texts(), restarted.texts());
    }
    const std::string torn = "\n{\n\"updates\": {\"cookieJar\": {\"c\": \"2";
    ASSERT_TRUE(DWFileAppend(m_path, torn.data(), static_cast<int32_t>(torn.size())));
    State restarted(m_folder);
    restarted.journal->jsonImport();
    EXPECT_EQ(state.texts(), restarted.texts());
    // The start-up rewrite then replaces the torn file with a whole one.
    ASSERT_TRUE(restarted.journal->saveFull());
    State again(m_folder);
    again.journal->jsonImport();
    EXPECT_EQ(state.texts(), again.texts());
}

// An append that fails may leave the file without that change; the next save rewrites the file
// so nothing is lost.
TEST_F(CLIPersistentDataTest, FailedAppendIsFollowedByAFullRewrite) {
    State state(m_folder);
    for (const char* label : S_LABELS) state.sections[label].set("name", label);
    ASSERT_TRUE(state.journal->saveFull());
    // A folder in the file's place makes the append fail.
    ASSERT_EQ(0, unlink(m_path.c_str()));
    ASSERT_TRUE(DWDirCreate(m_path));
    state.sections["globalData"].set("guid", "lost-unless-rewritten");
    EXPECT_FALSE(state.journal->saveChanges());
    ASSERT_EQ(0, rmdir(m_path.c_str()));
    state.sections["files"].set("next", "change");
    EXPECT_TRUE(state.journal->saveChanges());
    State restarted(m_folder);
    restarted.journal->jsonImport();
    EXPECT_EQ(state.texts(), restarted.texts());
}

// A journal that made no full rewrite of its own (the start-up upgrade path holds only the
// "globalData" section) appends, so the sections it does not hold stay in the file.
TEST_F(CLIPersistentDataTest, PartialJournalKeepsTheOtherSections) {
    State state(m_folder);
    for (const char* label : S_LABELS) state.sections[label].set("name", label);
    ASSERT_TRUE(state.journal->saveFull());

    CLIConfig config("StateFullRewriteRatio=0\n", false);
    Section global;
    Journal partial(m_folder, {{"globalData", &global}}, config);
    partial.jsonImport();
    ASSERT_TRUE(partial.saveChanges());  // takes the baseline
    global.set("installerInfo", "attempt");
    ASSERT_TRUE(partial.saveChanges());
    EXPECT_EQ(0u, DWTestLog::countLogged("doing full rewrite"));

    State restarted(m_folder);
    restarted.journal->jsonImport();
    state.sections["globalData"].set("installerInfo", "attempt");
    EXPECT_EQ(state.texts(), restarted.texts());
}

// After a failed append the partial journal must not rewrite the file with "globalData" alone:
// the next start would lose every file record, request, support resource and cookie.
TEST_F(CLIPersistentDataTest, PartialJournalKeepsTheOtherSectionsAfterAFailedAppend) {
    enum Failure { FOLDER_IN_PLACE, TORN_LINE };
    const struct {
        const char* name;
        Failure failure;
    } cases[] = {{"a folder in the file's place", FOLDER_IN_PLACE},
                 {"a torn line left in the file", TORN_LINE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = DWTest::makeTempDir("partial");
        const std::string path = folder + "/tov_state.json";
        State state(folder);
        for (const char* label : S_LABELS) state.sections[label].set("name", label);
        ASSERT_TRUE(state.journal->saveFull());

        CLIConfig config("", false);
        Section global;
        Journal partial(folder, {{"globalData", &global}}, config);
        partial.jsonImport();
        ASSERT_TRUE(partial.saveChanges());  // takes the baseline
        global.set("installerInfo", "attempt1");
        if (c.failure == FOLDER_IN_PLACE) {
            ASSERT_EQ(0, rename(path.c_str(), (path + ".aside").c_str()));
            ASSERT_TRUE(DWDirCreate(path));
            EXPECT_FALSE(partial.saveChanges());
            ASSERT_EQ(0, rmdir(path.c_str()));
            ASSERT_EQ(0, rename((path + ".aside").c_str(), path.c_str()));
        } else {
            partial.tearAppends = 1;
            EXPECT_FALSE(partial.saveChanges());
        }
        global.set("installerInfo", "attempt2");
        ASSERT_TRUE(partial.saveChanges());
        // Appends go on from there, still without a rewrite of its own.
        global.set("guid", "g");
        ASSERT_TRUE(partial.saveChanges());
        EXPECT_EQ(0, partial.getBaseSize());

        State restarted(folder);
        restarted.journal->jsonImport();
        state.sections["globalData"].set("installerInfo", "attempt2");
        state.sections["globalData"].set("guid", "g");
        EXPECT_EQ(state.texts(), restarted.texts());
    }
}

// When the file cannot be read back, the partial journal refuses to save rather than write a
// file without the other sections.
TEST_F(CLIPersistentDataTest, PartialJournalRefusesARewriteItCannotRead) {
    State state(m_folder);
    for (const char* label : S_LABELS) state.sections[label].set("name", label);
    ASSERT_TRUE(state.journal->saveFull());
    const std::string original = DWTest::readFile(m_path);
    // The child may be another user: it must be able to append to the file and replace it.
    ASSERT_EQ(0, chmod(m_path.c_str(), 0666));
    ASSERT_EQ(0, chmod(m_folder.c_str(), 0777));
    const int result = DWTest::runUnableToRead(m_folder, [&]() -> int {
        DWTestLog::startCapture();
        CLIConfig config("", false);
        Section global;
        Journal partial(".", {{"globalData", &global}}, config);
        partial.jsonImport();
        if (!partial.saveChanges()) return 1;
        global.set("installerInfo", "attempt");
        partial.tearAppends = 1;
        if (partial.saveChanges()) return 2;
        // The file, as it stood after the torn append, now cannot be read.
        const std::string torn = DWTest::readFile("tov_state.json");
        DWTest::writeFile("locked", torn);
        if (chmod("locked", 0) != 0 || rename("locked", "tov_state.json") != 0) return 3;
        if (partial.saveChanges() || partial.saveChanges()) return 4;
        if (DWTestLog::countLogged(
                "Error loading data from ./tov_state.json: the file could not be "
                "read; not saving to it, as the rewrite would drop the sections "
                "this journal does not hold.") != 2)
            return 5;
        return 0;
    });
    ASSERT_EQ(0, chmod(m_folder.c_str(), 0700));
    if (result == -1)
        GTEST_SKIP() << "this process cannot give up reading a mode-000 file (root without the "
                        "right to become nobody)";
    ASSERT_EQ(0, result);
    ASSERT_EQ(0, chmod(m_path.c_str(), 0600));
    EXPECT_EQ(original + "\n{\"upd", DWTest::readFile(m_path));
}

// A rewrite killed at any moment leaves a file that reads back whole: the old state or the new.
TEST_F(CLIPersistentDataTest, KillDuringRewriteLeavesAValidFile) {
    const int delaysUs[] = {2000, 15000, 40000};
    for (int delay : delaysUs) {
        SCOPED_TRACE(delay);
        const std::string folder = DWTest::makeTempDir("kill");
        const std::string path = folder + "/tov_state.json";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            State state(folder);
            const std::string payload(100000, 'p');
            for (int i = 0; i < 2000; ++i) {
                for (const char* label : S_LABELS) {
                    state.sections[label].set("round", std::to_string(i));
                    state.sections[label].set("payload", payload);
                }
                state.journal->saveFull();
            }
            _exit(0);
        }
        for (int i = 0; i < 5000 && !DWFileExists(path); ++i) usleep(1000);
        usleep(delay);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(DWFileExists(path));

        DWJsonObject merged;
        std::string error;
        EXPECT_TRUE(DWPersistentData::mergeJournalFile(&merged, error, path)) << error;
        State restarted(folder);
        restarted.journal->jsonImport();
        // Every section holds the same round: the file is one whole rewrite.
        const std::string round =
            DWJsonCast<DWJsonString>(restarted.sections["files"].data.get("round"))->getValue();
        for (const char* label : S_LABELS) {
            const DWJsonString* value =
                DWJsonCast<DWJsonString>(restarted.sections[label].data.get("round"));
            ASSERT_NE(nullptr, value) << label;
            EXPECT_EQ(round, value->getValue()) << label;
        }
    }
}

}  // namespace
