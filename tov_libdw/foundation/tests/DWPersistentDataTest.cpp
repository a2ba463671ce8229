/*
 * Exercises the store that keeps labelled persistables in an append-only JSON journal. A full save
 * rewrites the journal with one record per label, and a change save appends a record of the
 * differences from the baselines left by the previous save. Import merges the records in order and
 * hands each label's section to its persistable. The tests edit the persistables, save, then
 * compare the journal's bytes or its merged state with what is expected. Small helper types count
 * import steps, record the texts passed to the save hooks and provoke failing appends. The last
 * tests kill a child process during full rewrites and check that the journal still holds one
 * complete generation.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DWFile.h"
#include "DWFileAttributes.h"
#include "DWJson.h"
#include "DWPersistentData.h"
#include "DWProtect.h"
#include "DWSupportResource.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using DWTestLog::bare;

// Hands back a parsed object that the caller must delete. Text that is no JSON object fails the
// running test and yields null, so callers should pass only object literals or check the result.
DWJsonObject* parseObject(const std::string& text) {
    DWJsonObject* object = DWJsonCast<DWJsonObject>(DWJsonData::parse(text));
    EXPECT_NE(nullptr, object) << text;
    return object;
}

// Compares by value, so neither member order nor spacing matters. It is false when the expected
// text does not parse or when actual is null, which lets callers pass the result of a failed
// lookup directly. Only the parsed copy is freed; actual stays with its owner.
bool sameJson(const std::string& expected, const DWJsonData* actual) {
    DWJsonData* parsed = DWJsonData::parse(expected);
    const bool same = parsed != nullptr && actual != nullptr && parsed->equals(actual);
    delete parsed;
    return same;
}

// A plain JSON object as a persistable, counting its import steps.
class ObjectPersistable : public DWPersistable {
public:
    // The json passed in belongs to this method from here on: its content is copied into m_data
    // before it is deleted, so nothing may refer to it after the call.
    void loadJson(DWJsonObject* json) override {
        m_data.copyFrom(*json);
        delete json;
        ++loads;
    }
    void postProcessImport() override { ++postProcessed; }
    void clear() override { m_data.clear(); }
    // Returns a fresh clone that the caller owns. Later edits of m_data therefore cannot alter an
    // export already handed out, which matters to a store that compares exports with earlier ones.
    DWJsonObject* getJsonRepresentation() override {
        return DWJsonCast<DWJsonObject>(m_data.clone());
    }
    // Saves the whole object, with no member held back. The file and global data classes tested
    // further down do filter or transform what they export.
    DWJsonObject* getPersistentJson() override { return getJsonRepresentation(); }

    // Replaces the whole content rather than merging into it, so a member missing from text counts
    // as removed at the next change save.
    void set(const std::string& text) {
        DWJsonObject* parsed = parseObject(text);
        m_data.copyFrom(*parsed);
        delete parsed;
    }
    DWJsonObject& data() { return m_data; }
    // Tests compare these with 1 after an import: all records are merged first, so a section is
    // loaded once however many records touched it. The tests reset the counters themselves when
    // they import repeatedly.
    int loads = 0;
    int postProcessed = 0;

private:
    DWJsonObject m_data;
};

// Records what the hooks receive; can make a number of appends fail.
class RecordingStore : public DWPersistentData {
public:
    using DWPersistentData::DWPersistentData;
    std::vector<std::string> fullTexts;
    std::vector<std::string> changeTexts;
    int failAppends = 0;

protected:
    // The hook appends to fullTexts only after a successful full save, so the vector's size tells
    // the tests how many rewrites took place.
    void onFullSave(const std::string& text) override { fullTexts.push_back(text); }
    // Receives the text of each change save including its leading line feed. A save that found no
    // change passes a lone line feed, which is how tests tell it from one that wrote a record.
    void onChangesSaved(const std::string& text) override { changeTexts.push_back(text); }
    bool persistJsonDiff(const DWJsonObject* record, std::string& text) override {
        // An empty record means that there is nothing to append, so it does not use up one of the
        // requested failures. With failAppends = 1, the first save that has a real change is the
        // one that fails.
        if (failAppends > 0 && !record->empty()) {
            --failAppends;
            // What a torn append leaves behind.
            DWFileAppend(getPath(), "\n{\"upd", 7);
            return false;
        }
        // Once the failures are used up the real append runs, so one store can show both the
        // failure and the recovery from it.
        return DWPersistentData::persistJsonDiff(record, text);
    }
};

// The state that the journal at path merges to.
std::unique_ptr<DWJsonObject> merged(const std::string& path) {
    // Reads the journal without a store or persistables, so the result shows what is on disk and
    // not what some object still holds in memory. A merge error fails the test but still returns
    // the state gathered so far.
    auto state = std::make_unique<DWJsonObject>();
    std::string error;
    EXPECT_TRUE(DWPersistentData::mergeJournalFile(state.get(), error, path)) << error;
    return state;
}

// Parses and serializes the text again at level 0, the form the store writes, so that tests may
// write records compactly and still compare or build journals byte for byte. The text must be
// valid JSON, because the parsed value is used without a null check.
std::string recordText(const std::string& json) {
    DWJsonData* value = DWJsonData::parse(json);
    const std::string text = value->serialize(0);
    delete value;
    return text;
}

class DWPersistentDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Log lines are counted in many tests, so capturing starts before the store under test is
        // created. Loops call this again so that lines from an earlier pass are not counted twice.
        DWTestLog::captureAll();
        path = DWTest::makeTempDir("journal") + "/tov_state.json";
        // The map holds plain pointers to the fixture's own members. Stores that are local to a
        // test body are destroyed before the fixture, so the pointers outlast them.
        map = {{"a", &a}, {"b", &b}};
    }
    std::string path;
    ObjectPersistable a, b;
    DWPersistentData::PersistableMap map;
};

TEST_F(DWPersistentDataTest, FullSaveThenChangeRecords) {
    RecordingStore store(map, path);
    a.set(R"({"x":1})");
    ASSERT_TRUE(store.saveFull());
    // The record of a holding x = 1, exactly as the file format has it.
    const std::string recordA =
        "{\n  \"updates\":\n  {\n    \"a\":\n    {\n      \"x\":1\n    }\n  }\n}";
    const std::string recordB = recordText(R"({"updates":{"b":{}}})");
    const std::string full = DWTest::readFile(path);
    // Each label gets a record of its own, joined without a separator. Either order is accepted
    // because the order of the labels in the map is not fixed.
    EXPECT_TRUE(full == recordA + recordB || full == recordB + recordA) << full;
    ASSERT_EQ(1u, store.fullTexts.size());
    EXPECT_EQ(full, store.fullTexts[0]);

    a.set(R"({"x":2})");
    b.set(R"({"y":true})");
    ASSERT_TRUE(store.saveChanges());
    std::string file = DWTest::readFile(path);
    // A change save must leave the existing bytes alone: the earlier text has to be found at
    // position 0, with the new record after it.
    ASSERT_EQ(0u, file.find(full));
    std::string appended = file.substr(full.size());
    EXPECT_EQ(appended, store.changeTexts.back());
    ASSERT_EQ('\n', appended[0]);
    DWJsonData* record = DWJsonData::parse(appended.substr(1));
    EXPECT_TRUE(sameJson(R"({"updates":{"a":{"x":2},"b":{"y":true}}})", record)) << appended;
    // The multi-line form of level 0 (member order is the hash table's).
    EXPECT_EQ(0u, appended.find("\n{\n  \"updates\":\n  {\n    \"")) << appended;
    // The record for two labels with one member each has 13 lines: three opening lines, four for
    // a, four for b and two closing braces. That makes 12 line feeds between them, plus the one
    // that starts the append.
    EXPECT_EQ(13, std::count(appended.begin(), appended.end(), '\n'));
    EXPECT_EQ(std::string::npos, appended.find("deletions"));
    delete record;

    // A removed member is journalled as null under "deletions", and a record without updates has
    // no "updates" member at all. The section a itself stays, as an empty object.
    a.data().remove("x");
    ASSERT_TRUE(store.saveChanges());
    const std::string before = file;
    file = DWTest::readFile(path);
    appended = file.substr(before.size());
    EXPECT_EQ("\n" + recordText(R"({"deletions":{"a":{"x":null}}})"), appended);

    // Nothing changed: nothing written, a lone line feed to the hook.
    ASSERT_TRUE(store.saveChanges());
    EXPECT_EQ(file, DWTest::readFile(path));
    EXPECT_EQ("\n", store.changeTexts.back());
    EXPECT_TRUE(sameJson(R"({"a":{},"b":{"y":true}})", merged(path).get()));
}

TEST_F(DWPersistentDataTest, FirstChangeSaveWithoutBaselinesWritesNothing) {
    // The state is set before the store exists, so the first change save has nothing to compare it
    // with. It takes the current state as the baseline and writes nothing, not even the file.
    a.set(R"({"x":1,"n":{"m":2}})");
    RecordingStore store(map, path);
    ASSERT_TRUE(store.saveChanges());
    EXPECT_FALSE(DWFileExists(path));
    EXPECT_EQ(std::vector<std::string>{"\n"}, store.changeTexts);
    // setPersistableMap forgets the baselines again.
    a.set(R"({"x":3})");
    ASSERT_TRUE(store.saveChanges());
    // Only the member that differs from the baseline is written. The unchanged n is missing from
    // the journal because no full save ever wrote it, which is why a caller needs a full save
    // before relying on change saves.
    EXPECT_TRUE(sameJson(R"({"a":{"x":3}})", merged(path).get()));
    const std::string file = DWTest::readFile(path);
    // Setting even the same map drops the baselines, so x = 4 merely becomes the new baseline and
    // the file keeps x = 3.
    store.setPersistableMap(map);
    a.set(R"({"x":4})");
    ASSERT_TRUE(store.saveChanges());
    EXPECT_EQ(file, DWTest::readFile(path));
}

TEST_F(DWPersistentDataTest, ImportMergesRecordsInOrder) {
    // The records are joined in three ways: directly, by mixed white space and by one line feed.
    // The third changes only status, so size 5 must survive from the first, and the last deletes z
    // from b while adding w in the same record.
    const std::string file =
        recordText(R"({"updates":{"a":{"files":{"k":{"status":"WAITING","size":5}}}}})") +
        recordText(R"({"updates":{"b":{"z":1},"gone":{"q":1}}})") + "\n \t\r\n" +
        recordText(R"({"updates":{"a":{"files":{"k":{"status":"PAUSED"}}}}})") + "\n" +
        recordText(R"({"deletions":{"b":{"z":null}},"updates":{"b":{"w":[1,2]}}})");
    DWTest::writeFile(path, file);
    // Import replaces the state in memory instead of merging into it, so this member must be gone
    // afterwards although no record deletes it.
    a.set(R"({"stale":1})");
    DWPersistentData store(map, path);
    store.jsonImport();
    EXPECT_TRUE(sameJson(R"({"files":{"k":{"status":"PAUSED","size":5}}})", &a.data()));
    EXPECT_TRUE(sameJson(R"({"w":[1,2]})", &b.data()));
    EXPECT_EQ(1, a.loads);
    EXPECT_EQ(1, b.postProcessed);
    EXPECT_TRUE(DWTestLog::capturedWith("Error loading").empty());
    EXPECT_FALSE(DWFileExists(path + ".bad"));
    EXPECT_EQ(1u, DWTestLog::capturedWith("Merged 'a' labels").size());
    EXPECT_EQ(1u, DWTestLog::capturedWith("Imported JSON objects for label b into object ").size());

    // A label the map lacks is dropped at the next full save; a deletion of the item removes it.
    store.saveFull();
    DWTest::writeFile(path, DWTest::readFile(path) + "\n" +
                                recordText(R"({"deletions":{"a":{"files":{"k":null}}}})"));
    auto state = merged(path);
    EXPECT_FALSE(state->contains("gone"));
    EXPECT_TRUE(sameJson(R"({"files":{}})", state->get("a")));
}

TEST_F(DWPersistentDataTest, EmptyOrMissingJournalLoadsClearedState) {
    // The cast gives the null entry the same type as the two strings, which the loop's braced list
    // needs to deduce one element type. Null stands for a journal that does not exist.
    for (const char* content : {"", " \n\t\r\n ", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(content ? content : "missing");
        DWTestLog::captureAll();
        std::filesystem::remove(path);
        if (content) DWTest::writeFile(path, content);
        a.set(R"({"old":1})");
        a.loads = a.postProcessed = 0;
        DWPersistentData store(map, path);
        store.jsonImport();
        EXPECT_TRUE(a.data().empty());
        // Even without any record a persistable is cleared, loaded with an empty object and
        // post-processed, so its start-up code runs the same way on a first start.
        EXPECT_EQ(1, a.loads);
        EXPECT_EQ(1, a.postProcessed);
        EXPECT_TRUE(DWTestLog::capturedWith("Error").empty());
    }
}

// A bad record stops the import there: the earlier ones stay applied, the file is kept as .bad.
TEST_F(DWPersistentDataTest, BadRecordKeepsEarlierRecords) {
    // Two good records touch both labels. Whatever tail follows, x = 1, y = 2 and z = 3 must be
    // the outcome, so a 9 in x would show that part of a bad record had been applied.
    const std::string good = recordText(R"({"updates":{"a":{"x":1}}})") + "\n" +
                             recordText(R"({"updates":{"a":{"y":2},"b":{"z":3}}})");
    const std::string third = "\n" + recordText(R"({"updates":{"a":{"x":9,"basicAuth":"pw"}}})");
    // The first two tails are cut off in the middle of a record, the other three are complete JSON
    // of the wrong shape. In the last one the updates are fine and only the deletions are not,
    // which checks that a record is applied as a whole or not at all.
    const struct {
        std::string tail;
        std::string error;  // the start of the Warn line
    } cases[] = {
        {third.substr(0, third.size() / 2), "Error loading data from " + path + ": "},
        {"\n{\"updates\"", "Error loading data from " + path + ": "},
        {"\n[1,{\"password\":\"pw\"}]",
         "Can only merge DWJsonObject data types! Got: [1,{\"password\":\"" +
             std::string(DW_JSON_CREDENTIAL_MASK) + "\"}]"},
        {"\n{\"updates\":5}", "Found update JSON of non-object type, aborting import. Got: 5"},
        {"\n{\"updates\":{\"a\":{\"x\":9}},\"deletions\":[1]}",
         "Found deletions JSON of non-object type, aborting import. Got: [1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        DWTestLog::captureAll();
        // Without this the copy from the previous case would still hold the plain .bad name, and
        // the check of its content would no longer concern this case alone.
        std::filesystem::remove(path + ".bad");
        DWTest::writeFile(path, good + c.tail);
        RecordingStore store(map, path);
        store.jsonImport();
        EXPECT_TRUE(sameJson(R"({"x":1,"y":2})", &a.data()));
        EXPECT_TRUE(sameJson(R"({"z":3})", &b.data()));
        EXPECT_EQ(1, b.postProcessed) << "every persistable post-processed";
        // b is shared by all cases, so its counter must go back to 0 for the next case to expect
        // exactly 1 again.
        b.postProcessed = 0;
        const auto lines = DWTestLog::captured();
        bool found = false;
        for (const auto& line : lines) {
            if (bare(line).find(c.error) == 0) {
                found = true;
                EXPECT_EQ("WARN", line.severity);
                EXPECT_EQ("DW_PERSISTENT_DATA", line.channel);
            }
            // The quoted value is looked for in all captured lines, not just in the matching
            // warning, since a parse error or a dump of the record could also carry the credential
            // into the log.
            EXPECT_EQ(std::string::npos, line.message.find("\"pw\""));
        }
        EXPECT_TRUE(found) << c.error;
        // The copy must equal the damaged journal byte for byte, including the part that could not
        // be read.
        EXPECT_EQ(good + c.tail, DWTest::readFile(path + ".bad"));
        EXPECT_EQ(
            1u, DWTestLog::capturedWith("Kept the unreadable journal as " + path + ".bad").size());
        // The owner's full save then drops the damaged tail for good.
        ASSERT_TRUE(store.saveFull());
        EXPECT_TRUE(sameJson(R"({"a":{"x":1,"y":2},"b":{"z":3}})", merged(path).get()));
    }
}

// A journal that is there but cannot be read is moved aside as .bad (a copy would need to read
// it); when that fails too, nothing replaces it until an import succeeds.
TEST_F(DWPersistentDataTest, UnreadableJournalIsNeverReplaced) {
    const std::string original =
        recordText(R"({"updates":{"a":{"0:http://h/big.iso":"COMPLETE"}}})");
    // The ways to stop the move: a file cannot be renamed over a folder, and a folder without
    // write permission does not let its entries be renamed. NONE leaves the move free to succeed.
    enum Block { NONE, BAD_IS_FOLDER, READ_ONLY_FOLDER };
    const struct {
        const char* name;
        Block block;
    } cases[] = {{"folder writable", NONE},
                 {".bad name taken by a folder", BAD_IS_FOLDER},
                 {"folder read-only", READ_ONLY_FOLDER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = DWTest::makeTempDir("unreadable");
        const std::string file = folder + "/tov_state.json";
        DWTest::writeFile(file, original);
        ASSERT_EQ(0, chmod(file.c_str(), 0));
        if (c.block == BAD_IS_FOLDER) {
            ASSERT_EQ(0, mkdir((file + ".bad").c_str(), 0777));
        }
        // The folder is opened to everyone because the code under test may run as another user,
        // who must be able to rename and create files in it. Mode 0555 withholds just that.
        ASSERT_EQ(0, chmod(folder.c_str(), c.block == READ_ONLY_FOLDER ? 0555 : 0777));
        // Each failed step exits with its own number.
        const int result = DWTest::runUnableToRead(folder, [&c]() -> int {
            DWTestLog::captureAll();
            ObjectPersistable a, b;
            DWPersistentData store({{"a", &a}, {"b", &b}}, "tov_state.json");
            store.jsonImport();
            if (DWTestLog::capturedWith(
                    "Error loading data from tov_state.json: the file could not be read")
                    .size() != 1)
                return 1;
            if (c.block == NONE) {
                if (DWTestLog::capturedWith("Moved the unreadable journal to tov_state.json.bad")
                        .size() != 1)
                    return 2;
                // After the move the journal's name is free, so a full save may create a new file
                // without destroying the old records.
                return store.saveFull() ? 0 : 3;
            }
            if (DWTestLog::capturedWith(
                    "Couldn't keep the unreadable journal as tov_state.json.bad")
                    .size() != 1)
                return 4;
            a.set(R"({"x":1})");
            // Three saves are tried, one full and two for changes, and each must be refused and
            // log its own error. A change save is included because it could otherwise turn into a
            // full rewrite.
            if (store.saveFull() || store.saveChanges() || store.saveChanges()) return 5;
            const auto refused = DWTestLog::capturedWith(
                "Not saving to tov_state.json: it could be neither read nor kept as "
                "tov_state.json.bad, "
                "and saving would replace it.");
            if (refused.size() != 3 || refused[0].severity != "ERROR") return 6;
            if (c.block == READ_ONLY_FOLDER) return 0;
            // Once the way is clear, the next import keeps the file and saving resumes.
            if (rmdir("tov_state.json.bad") != 0) return 7;
            // This import clears a again, so the x = 1 set above is not in the journal written
            // afterwards. That is why the final check expects both sections to be empty.
            store.jsonImport();
            if (DWTestLog::capturedWith("Moved the unreadable journal to tov_state.json.bad")
                    .size() != 1)
                return 8;
            return store.saveFull() && store.saveChanges() ? 0 : 9;
        });
        // Gives the owner access again, so that the checks below and the later removal of the
        // folder work whatever mode the case had set.
        ASSERT_EQ(0, chmod(folder.c_str(), 0700));
        if (result == -1)
            GTEST_SKIP() << "this process cannot give up reading a mode-000 file (root without the "
                            "right to become nobody)";
        EXPECT_EQ(0, result);
        // Where the move was impossible the original must still lie under its own name; otherwise
        // it lies under the .bad name. Its mode is still 0, so it has to be made readable before
        // it is compared.
        const std::string kept = c.block == READ_ONLY_FOLDER ? file : file + ".bad";
        chmod(kept.c_str(), 0600);
        EXPECT_EQ(original, DWFileExists(kept) ? DWTest::readFile(kept) : "")
            << "the download records are lost";
        if (c.block != READ_ONLY_FOLDER) {
            EXPECT_TRUE(sameJson(R"({"a":{},"b":{}})", merged(file).get()));
        }
    }
}

TEST_F(DWPersistentDataTest, NonObjectUnderLabelLoadsNothingIntoIt) {
    DWTest::writeFile(path, recordText(R"({"updates":{"a":[1,2],"b":{"k":1}}})"));
    DWPersistentData store(map, path);
    store.jsonImport();
    EXPECT_TRUE(a.data().empty());
    // loadJson is not called for the array, so the persistable keeps its cleared state, yet
    // postProcessImport still runs. Implementations must therefore cope with post-processing that
    // follows no load.
    EXPECT_EQ(0, a.loads);
    EXPECT_EQ(1, a.postProcessed);
    EXPECT_TRUE(sameJson(R"({"k":1})", &b.data()));
    const auto lines = DWTestLog::capturedWith("Tried to load non-object JSON into object ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, bare(lines[0]).find("ObjectPersistable. Aborting. Got: [1,2]"));
}

// A section of the wrong type is damage: the journal is kept as .bad, and the full save after
// start-up writes the section back as it was read, never as an empty one.
TEST_F(DWPersistentDataTest, WrongTypeSectionKeepsTheJournal) {
    // The tails below replace a whole section that held an object before. The merge accepts that,
    // and the wrong type is noticed only when the section is handed to its persistable.
    const std::string records = recordText(R"({"updates":{"a":{"0:http://h/f":"r1"}}})") +
                                recordText(R"({"updates":{"b":{"k":1}}})");
    const struct {
        std::string tail;
        const char* label;
        const char* raw;
    } cases[] = {
        {"\n" + recordText(R"({"updates":{"a":[1,2,3]}})"), "a", "[1,2,3]"},
        {"\n" + recordText(R"({"updates":{"b":"x"}})"), "b", "\"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DWTestLog::captureAll();
        std::filesystem::remove(path + ".bad");
        DWTest::writeFile(path, records + c.tail);
        DWPersistentData store(map, path);
        store.jsonImport();
        EXPECT_EQ(1u, DWTestLog::capturedWith("Tried to load non-object JSON into object ").size());
        EXPECT_EQ(records + c.tail, DWTest::readFile(path + ".bad"));
        // The persistable is empty at this point because nothing was loaded into it. The save must
        // write the value as it was read, for example [1,2,3], rather than the empty object the
        // persistable would export.
        ASSERT_TRUE(store.saveFull());
        std::unique_ptr<DWJsonObject> state = merged(path);
        EXPECT_TRUE(sameJson(c.raw, state->get(c.label)));
        // Once the persistable holds something again, it is saved as usual.
        ObjectPersistable& restarted = std::string(c.label) == "a" ? a : b;
        restarted.set(R"({"new":1})");
        ASSERT_TRUE(store.saveFull());
        EXPECT_TRUE(sameJson(R"({"new":1})", merged(path)->get(c.label)));
    }
}

// A second damaged journal does not replace the first one's copy: each is kept under its own
// name, up to five, the oldest removed first; the same damage found again is kept once.
TEST_F(DWPersistentDataTest, DamagedCopiesAreNotOverwritten) {
    const std::string folder = path.substr(0, path.rfind('/'));
    // Collects the contents of all files whose name starts with the .bad name. The names given to
    // the older copies are left open, so the test depends only on what is kept.
    auto copies = [&] {
        std::map<std::string, bool> entries;
        DWDirList(folder, entries, "");
        std::vector<std::string> texts;
        for (const auto& entry : entries) {
            if (entry.first.find("tov_state.json.bad") == 0)
                texts.push_back(DWTest::readFile(folder + "/" + entry.first));
        }
        return texts;
    };
    // One good record that carries n, followed by a torn one. The number makes each damage
    // distinct, so the copies can be told apart by content.
    auto damaged = [](int n) {
        return recordText(R"({"updates":{"a":{"0:http://h/)" + std::to_string(n) + R"(":"r"}}})") +
               "\n{\"upd";
    };
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        DWTest::writeFile(path, damaged(n));
        DWPersistentData store(map, path);
        store.jsonImport();
        // The plain .bad name goes to the newest damage, so earlier copies must have been moved to
        // other names first.
        EXPECT_EQ(damaged(n), DWTest::readFile(path + ".bad"));
        std::vector<std::string> kept = copies();
        // The number of copies grows to five and stays there. At n = 7 the copies of 3 to 7 must
        // remain, and those of 1 and 2 must be gone.
        EXPECT_EQ(static_cast<size_t>(std::min(n, 5)), kept.size());
        // The newest five: copies of the older damages went first.
        for (int older = std::max(1, n - 4); older <= n; ++older)
            EXPECT_NE(kept.end(), std::find(kept.begin(), kept.end(), damaged(older))) << older;
        if (n == 2) {
            // A readable journal is copied and not moved, so it still lies at path and a second
            // import meets the same damage. The count must stay at 2.
            DWPersistentData again(map, path);
            again.jsonImport();
            EXPECT_EQ(2u, copies().size());
        }
    }
}

// After a failed append the next save rewrites the whole file, so no change is lost.
TEST_F(DWPersistentDataTest, FailedAppendForcesFullRewrite) {
    RecordingStore store(map, path);
    a.set(R"({"x":1})");
    ASSERT_TRUE(store.saveFull());
    a.set(R"({"x":2})");
    store.failAppends = 1;
    EXPECT_FALSE(store.saveChanges());
    EXPECT_EQ(1u, DWTestLog::capturedWith("the next save rewrites the whole file").size());
    // An unrelated change is made before the retry, so the rewrite has to carry both the change
    // that failed and the new one.
    b.set(R"({"y":1})");
    ASSERT_TRUE(store.saveChanges());
    EXPECT_EQ(2u, store.fullTexts.size());
    // The file equals the text of the second full save exactly, so nothing of the torn append is
    // left in it.
    EXPECT_EQ(store.fullTexts.back(), DWTest::readFile(path));
    EXPECT_TRUE(sameJson(R"({"a":{"x":2},"b":{"y":1}})", merged(path).get()));
    // And appends go on from there.
    a.set(R"({"x":3})");
    ASSERT_TRUE(store.saveChanges());
    EXPECT_TRUE(sameJson(R"({"a":{"x":3},"b":{"y":1}})", merged(path).get()));
}

TEST_F(DWPersistentDataTest, FailedFullSaveIsRetried) {
    // The folder "sub" does not exist yet, so the first full save cannot create its file. No text
    // may reach the full save hook for it.
    const std::string dir = DWTest::makeTempDir("later") + "/sub";
    const std::string laterPath = dir + "/tov_state.json";
    RecordingStore store(map, laterPath);
    a.set(R"({"x":1})");
    EXPECT_FALSE(store.saveFull());
    EXPECT_TRUE(store.fullTexts.empty());
    ASSERT_TRUE(DWDirCreate(dir));
    a.set(R"({"x":2})");
    ASSERT_TRUE(store.saveChanges());
    // The empty section b shows that the change save was carried out as a full one: a mere change
    // record would have named only a.
    EXPECT_TRUE(sameJson(R"({"a":{"x":2},"b":{}})", merged(laterPath).get()));
}

TEST_F(DWPersistentDataTest, NullPersistableIsAnAssertion) {
    // The threadsafe style runs the test program anew for each death check instead of only
    // forking, which avoids trouble with threads or locks inherited from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DWPersistentData::PersistableMap bad = {{"a", &a}, {"n", nullptr}};
    // The empty pattern accepts any message, so only the process dying is checked. Both ways of
    // supplying a map are covered, the constructor and setPersistableMap.
    EXPECT_DEATH({ DWPersistentData store(bad, path); }, "");
    DWPersistentData store(map, path);
    EXPECT_DEATH(store.setPersistableMap(bad), "");
}

// A python reader replaying the journal finds the state the store saved, after a full save and
// many change saves of random edits.
TEST_F(DWPersistentDataTest, PythonReplayMatches) {
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "no python3";
    // The fixed seed makes a failure repeatable. With only 12 file keys and five numbers in b, the
    // 60 steps keep hitting existing members, so updates and deletions of the same member follow
    // each other.
    std::mt19937 random(7);
    RecordingStore store(map, path);
    a.set(R"({"files":{}})");
    ASSERT_TRUE(store.saveFull());
    for (int step = 0; step < 60; ++step) {
        // Looked up again in each step, so no pointer is kept across a save. The object stays
        // owned by a, and edits through it change a directly.
        DWJsonObject* files = DWJsonCast<DWJsonObject>(a.data().get("files"));
        const std::string key = "0:http://h/" + std::to_string(random() % 12);
        switch (random() % 4) {
            case 0:
                files->remove(key);
                break;
            case 1:
                // Dividing by 8 gives values such as 5 / 8 = 0.625 that binary floating point
                // holds exactly, so writing and reading them back cannot cause a difference by
                // rounding.
                b.data().replace("n" + std::to_string(random() % 5),
                                 new DWJsonNumber(random() % 1000 / 8.0));
                break;
            case 2:
                b.data().remove("n" + std::to_string(random() % 5));
                break;
            default: {
                DWJsonObject* record = DWJsonCast<DWJsonObject>(files->get(key));
                if (record == nullptr) {
                    record = new DWJsonObject();
                    files->replace(key, record);
                }
                // Changing single members of an existing record makes the store write nested
                // differences. The text below mixes a non-ASCII letter, a quote, a backslash and a
                // line feed to test escaping on the way.
                record->replace("progress", new DWJsonNumber(random() % 100));
                record->replace(random() % 2 ? "status" : "name",
                                new DWJsonString("é\"\\\n" + key));
            }
        }
        ASSERT_TRUE(store.saveChanges());
    }
    DWJsonObject expected;
    // The exports are handed over to expected, which frees them together with itself.
    expected.replace("a", a.getPersistentJson());
    expected.replace("b", b.getPersistentJson());
    auto state = merged(path);
    EXPECT_TRUE(expected.equals(state.get()));

    // An independent reader of the format: it skips white space itself because raw_decode does
    // not, then takes one value and goes on at its end. Objects merge member by member, other
    // values replace what was there, and null in a deletion removes the member. Updates are
    // applied before deletions.
    const std::string script = R"PY(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
dec = json.JSONDecoder()
def merge(t, u):
    for k, v in u.items():
        if isinstance(v, dict) and isinstance(t.get(k), dict): merge(t[k], v)
        else: t[k] = v
def delete(t, d):
    for k, v in d.items():
        if v is None: t.pop(k, None)
        elif isinstance(v, dict) and isinstance(t.get(k), dict): delete(t[k], v)
state, i = {}, 0
while True:
    while i < len(text) and text[i] in " \n\r\t": i += 1
    if i == len(text): break
    record, i = dec.raw_decode(text, i)
    merge(state, record.get("updates", {}))
    delete(state, record.get("deletions", {}))
print(json.dumps(state))
)PY";
    int status = -1;
    const std::string out = DWTest::runAndCapture({"python3", "-c", script, path}, &status);
    ASSERT_EQ(0, status) << out;
    // The library's own merge has already been compared with the state in memory, so comparing
    // python's output with it ties all three together.
    EXPECT_TRUE(sameJson(out, state.get())) << out;
}

// Credentials of file records never reach the file in clear, and come back on import.
TEST_F(DWPersistentDataTest, FileCredentialsAreProtectedOnDisk) {
    DWFileCollection files;
    DWSupportResourceCollection resources;
    DWPersistentData::PersistableMap labels = {{"files", &files}, {"supportresources", &resources}};
    {
        DWPersistentData store(labels, path);
        // A clear value from an older file is accepted...
        DWTest::writeFile(path,
                          recordText(R"({"updates":{"files":{"0:http://h/f":)"
                                     R"({"status":"PAUSED","basicAuth":"old-clear-secret"}}}})"));
        store.jsonImport();
        ASSERT_NE(nullptr, files.getFile("0:http://h/f"));
        EXPECT_EQ("old-clear-secret",
                  files.getFile("0:http://h/f")->getString(DWFileAttributes::S_BASIC_AUTH));
        // ...and protected at the next save.
        ASSERT_TRUE(store.saveFull());
        auto f = files.createAndAdd("0:http://h/g");
        f->setString(DWFileAttributes::S_STATUS, "DOWNLOADING");
        f->setString(DWFileAttributes::S_BASIC_AUTH, "new-basic-secret");
        f->setString(DWFileAttributes::S_AUTH_TOKEN, "new-token-secret");
        ASSERT_TRUE(store.saveChanges());
        // A change of progress alone in a record that holds a credential. If protecting a value
        // gave a new text at each export, the credential would look changed and be written again.
        files.getFile("0:http://h/f")->setInt64(DWFileAttributes::S_PROGRESS, 5);
        ASSERT_TRUE(store.saveChanges());
    }
    const std::string disk = DWTest::readFile(path);
    for (const char* secret : {"old-clear-secret", "new-basic-secret", "new-token-secret"})
        EXPECT_EQ(std::string::npos, disk.find(secret)) << disk;
    EXPECT_NE(std::string::npos, disk.find(DW_PROTECT_MARKER));
    // The unchanged credential was not written again by the last change save.
    const std::string lastRecord = disk.substr(disk.rfind("\n{"));
    EXPECT_EQ(std::string::npos, lastRecord.find("basicAuth")) << lastRecord;

    // New collections are used so that the credentials compared below can only have come from the
    // file.
    DWFileCollection loaded;
    DWSupportResourceCollection loadedResources;
    DWPersistentData store({{"files", &loaded}, {"supportresources", &loadedResources}}, path);
    store.jsonImport();
    ASSERT_EQ(2u, loaded.size());
    EXPECT_EQ("old-clear-secret",
              loaded.getFile("0:http://h/f")->getString(DWFileAttributes::S_BASIC_AUTH));
    EXPECT_EQ("new-token-secret",
              loaded.getFile("0:http://h/g")->getString(DWFileAttributes::S_AUTH_TOKEN));
}

// Change saves of file records look only at the records that changed: every kind of change
// (a setter, a write through a handed-out member, a record added, removed or replaced under the
// same key, a record renamed by the export) still reaches the file, and a change of one record
// among many writes that record alone.
TEST_F(DWPersistentDataTest, FileRecordChangesReplayToTheWholeState) {
    using FA = DWFileAttributes;
    DWFileCollection files;
    DWPersistentData::PersistableMap labels = {{"files", &files}, {"b", &b}};
    RecordingStore store(labels, path);
    auto key = [](int i) { return "0:http://h/f" + std::to_string(i); };
    for (int i = 0; i < 100; ++i) {
        auto f = files.createAndAdd(key(i));
        f->setString(FA::S_URL, "http://h/f" + std::to_string(i));
        f->setString(FA::S_STATUS, "DOWNLOADING");
        f->setInt64(FA::S_PROGRESS, i);
    }
    ASSERT_TRUE(store.saveFull());
    // Returns the "files" part of the last change record as text, or an empty string when the
    // record has none. Position 0 is the leading line feed, hence substr(1). Call it only after a
    // save that wrote something, since a lone line feed leaves no object to parse.
    auto lastFiles = [&]() -> std::string {
        DWJsonObject* record = parseObject(store.changeTexts.back().substr(1));
        const DWJsonObject* updates =
            record ? DWJsonCast<DWJsonObject>(record->get("updates")) : nullptr;
        const DWJsonData* changed = updates ? updates->get("files") : nullptr;
        const std::string text = changed ? changed->serialize() : "";
        delete record;
        return text;
    };
    files.getFile(key(7))->setInt64(FA::S_PROGRESS, 1000);
    ASSERT_TRUE(store.saveChanges());
    EXPECT_EQ("{\"" + key(7) + "\":{\"progress\":1000}}", lastFiles());
    // A member that is not saved changes nothing in the file.
    files.getFile(key(8))->setInt64(FA::S_USE_COUNT, 3);
    ASSERT_TRUE(store.saveChanges());
    EXPECT_EQ("\n", store.changeTexts.back());

    std::mt19937 random(11);
    for (int step = 0; step < 150; ++step) {
        // Numbers from 100 to 114 have no record at the start, so additions occur as well. For the
        // same reason f may be null, and most cases test it before use.
        const int i = static_cast<int>(random() % 115);
        auto f = files.getFile(key(i));
        switch (random() % 7) {
            case 0:  // added, or removed when there
                if (f)
                    files.remove(key(i));
                else
                    files.createAndAdd(key(i))->setString(FA::S_STATUS, "PAUSED");
                break;
            case 1: {  // another record under the same key
                // Put into the item map directly, past createAndAdd, so the store has to notice
                // that the record under the key is a different one and drop the members that only
                // the old one had.
                auto other = files.createItem(nullptr);
                other->setString(FA::S_STATUS, "COMPLETE");
                other->setInt64(FA::S_SIZE, step);
                files.getItems().set(key(i), other);
                break;
            }
            case 2:  // written through a member handed out
                if (f) {
                    // The array is replaced first and then filled through the pointer handed out,
                    // without a setter of the record. The lock on the data is held while writing
                    // to the member.
                    f->getData()->replace(FA::S_URL_SET_IDS.getName(), new DWJsonArray());
                    DWAutoLock guard(*f->getData());
                    f->getData()
                        ->getArray(FA::S_URL_SET_IDS.getName())
                        ->push_back(new DWJsonNumber(step));
                }
                break;
            case 3:  // moved to another CID by the export
                // Values 1 to 3 are used. The export changes the key of such a record, so the
                // journal must both delete the old key and add the new one.
                if (f) f->setInt64(FA::S_CID_UPGRADED_FROM, 1 + step % 3);
                break;
            case 4:
                if (f) f->remove(FA::S_PROGRESS);
                break;
            case 5:
                b.data().replace("n", new DWJsonNumber(step));
                break;
            default:
                if (f) f->setInt64(FA::S_PROGRESS, step);
        }
        // Only about one step in three saves, so several edits, also of the same record, gather in
        // one change record.
        if (random() % 3 != 0) continue;
        ASSERT_TRUE(store.saveChanges());
        auto state = merged(path);
        // A fresh export of the whole collection is the reference. It does not depend on which
        // records the change save looked at, so a missed change shows up as a difference at that
        // step.
        std::unique_ptr<DWJsonObject> expected(files.getPersistentJson());
        ASSERT_TRUE(expected->equals(state->get("files"))) << "step " << step;
        ASSERT_TRUE(sameJson(b.data().serialize(), state->get("b"))) << "step " << step;
    }
}

// Constructing a key enters it in the map passed to it, here the one shared by all global data.
// With S_NONE the member lives in memory only.
const DWJsonDictionary::NumberKey S_TEST_TRANSIENT("testTransient", DWGlobalData::getGlobalKeyMap(),
                                                   DWJsonDictionary::Key::S_NONE);
const DWJsonDictionary::StringKey S_TEST_SAVED("testSaved", DWGlobalData::getGlobalKeyMap(),
                                               DWJsonDictionary::Key::S_PERSISTENT);

// Keys the client registers in the global map decide what of the global state is saved.
TEST_F(DWPersistentDataTest, GlobalDataSavesItsPersistentKeys) {
    DWGlobalData global;
    EXPECT_EQ("DWGlobalData", global.getKey());
    EXPECT_EQ(&DWGlobalData::getGlobalKeyMap(), &global.getKeyMap());
    global.setInt64(S_TEST_TRANSIENT, 5);
    global.setString(S_TEST_SAVED, "kept");
    DWPersistentData store({{"globalData", &global}}, path);
    ASSERT_TRUE(store.saveFull());
    EXPECT_TRUE(sameJson(R"({"globalData":{"testSaved":"kept"}})", merged(path).get()));
    // The clear removes both values from memory, so what is found after the import comes from the
    // journal: the saved key is back and the transient one is not.
    global.clear();
    store.jsonImport();
    EXPECT_EQ("kept", global.getString(S_TEST_SAVED));
    EXPECT_FALSE(global.getData()->contains("testTransient"));
}

// A change save skips the global state while nothing was written to it since its last export;
// every way of writing still reaches the journal, and a write of the value held adds nothing.
TEST_F(DWPersistentDataTest, GlobalDataChangeSavesSeeEveryWrite) {
    DWGlobalData global;
    global.setString(S_TEST_SAVED, "first");
    DWPersistentData store({{"globalData", &global}}, path);
    ASSERT_TRUE(store.saveFull());
    // The order matters, as each write starts from the state the previous one left. "same value"
    // repeats the text just saved, and "replace" changes the member that "hand-out" created from 3
    // to 4.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"setString", [&] { global.setString(S_TEST_SAVED, "second"); }},
        {"same value", [&] { global.setString(S_TEST_SAVED, "second"); }},
        {"transient", [&] { global.setInt64(S_TEST_TRANSIENT, 7); }},
        {"hand-out",
         [&] {
             DWAutoLock guard(global);
             // A member without a registered key is saved too; only a key registered as not
             // persistent keeps a member out of the journal. The write bypasses the dictionary's
             // setters, so handing out the object must itself count as a possible write.
             global.getData()->getJsonObject()->replace("keyless", new DWJsonNumber(3));
         }},
        {"replace", [&] { global.getData()->replace("keyless", new DWJsonNumber(4)); }},
        {"remove", [&] { global.remove(S_TEST_SAVED); }},
        {"nothing", [] {}},
    };
    for (const auto& write : writes) {
        const std::string before = DWTest::readFile(path);
        write.second();
        ASSERT_TRUE(store.saveChanges()) << write.first;
        std::unique_ptr<DWJsonObject> expected(global.getPersistentJson());
        EXPECT_TRUE(expected->equals(merged(path)->get("globalData"))) << write.first;
        // The comparison goes through std::string to compare the texts and not the addresses of
        // the literals. For these three writes the file must keep its bytes, and for all the
        // others it must change.
        const bool unchanged = write.first == std::string("same value") ||
                               write.first == std::string("transient") ||
                               write.first == std::string("nothing");
        EXPECT_EQ(unchanged, before == DWTest::readFile(path)) << write.first;
    }
}

// --- crash during a full rewrite ---

// State number gen: records with long texts and a global counter. Long texts serialize quickly
// but take a while to write, so that many kills land while the file is being written.
constexpr int S_CRASH_RECORDS = 200;
// Builds the same content for the same gen each time, which lets generationOf rebuild a state and
// compare it. Each generation holds about 200 * 20000 = 4 million characters of bitmask text
// alone.
void setGeneration(ObjectPersistable& files, ObjectPersistable& global, int64_t gen) {
    files.data().clear();
    for (int i = 0; i < S_CRASH_RECORDS; ++i) {
        DWJsonObject* record = new DWJsonObject();
        record->replace("status", new DWJsonString("PAUSED"));
        // Unique for each generation and record, since i stays below 10000: record 5 of generation
        // 3 gets 30005. A record left from another generation is thus noticed even when the
        // letters, which repeat after 26 generations, agree.
        record->replace("progress", new DWJsonNumber(static_cast<double>(gen * 10000 + i)));
        record->replace("url",
                        new DWJsonString("http://host.example/some/path/file" + std::to_string(i)));
        record->replace("verifiedBitmask",
                        new DWJsonString(std::string(20000, static_cast<char>('a' + gen % 26))));
        files.data().replace("0:http://host.example/some/path/file" + std::to_string(i), record);
    }
    global.data().clear();
    global.data().replace("gen", new DWJsonNumber(static_cast<double>(gen)));
}

// The generation the journal holds, or -1 when it is no complete state of one generation.
int64_t generationOf(const std::string& path) {
    DWJsonObject state;
    std::string error;
    if (!DWPersistentData::mergeJournalFile(&state, error, path)) return -1;
    // An empty state counts as generation 0, the value the crash test starts from, so a kill
    // before the first completed save is not taken for damage.
    if (state.empty()) return 0;
    const DWJsonObject* global = DWJsonCast<DWJsonObject>(state.get("globalData"));
    const DWJsonObject* files = DWJsonCast<DWJsonObject>(state.get("files"));
    const DWJsonNumber* gen = global ? DWJsonCast<DWJsonNumber>(global->get("gen")) : nullptr;
    if (gen == nullptr || files == nullptr || files->size() != S_CRASH_RECORDS) return -1;
    ObjectPersistable f, g;
    setGeneration(f, g, static_cast<int64_t>(gen->getValue()));
    return f.data().equals(files) ? static_cast<int64_t>(gen->getValue()) : -1;
}

// Run only as the child of the crash test: rewrites the journal forever, one generation further
// each time.
TEST(DWPersistentDataCrashChild, RewriteForever) {
    const char* path = getenv("DW_JOURNAL_CRASH_PATH");
    if (path == nullptr) GTEST_SKIP() << "only run by the crash test";
    // The parent reads this line from the output file to remove the child's temporary folder,
    // because a killed process cannot clean up after itself. Output to a file is buffered, so it
    // must be flushed at once to be seen.
    printf("root=%s\n", DWTest::tempRoot().c_str());
    fflush(stdout);
    ObjectPersistable files, global;
    DWPersistentData store({{"files", &files}, {"globalData", &global}}, path);
    store.jsonImport();
    const DWJsonNumber* gen = DWJsonCast<DWJsonNumber>(global.data().get("gen"));
    // Continues from the generation found in the journal, or starts at 1 without one, so the
    // numbers keep rising over successive children. The loop has no end condition; the parent's
    // signal ends it.
    for (int64_t next = gen ? static_cast<int64_t>(gen->getValue()) + 1 : 1;; ++next) {
        setGeneration(files, global, next);
        store.saveFull();
        // Printed after saveFull has returned, so the number of these lines gives the parent the
        // count of finished rewrites.
        printf("saved\n");
        fflush(stdout);
    }
}

// SIGKILL at random moments of repeated full rewrites: the file always holds a complete state,
// never older than the last one seen.
TEST(DWPersistentDataCrashTest, KilledDuringFullSaveLeavesOldOrNew) {
    const std::string dir = DWTest::makeTempDir("crash");
    const std::string path = dir + "/tov_state.json";
    char self[4096];
    // readlink does not terminate the string, so one byte is kept free for the zero added below.
    // The child is this same test program, filtered down to the one test that rewrites the
    // journal.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The child inherits this variable, and its presence is what makes RewriteForever run instead
    // of being skipped.
    setenv("DW_JOURNAL_CRASH_PATH", path.c_str(), 1);
    std::mt19937 random(42);
    int64_t last = 0;
    int advanced = 0;
    // 30 kills, fewer when a loaded machine makes each rewrite slow (at least 5).
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // The first five kills are made whatever the time; after that the loop also stops once the 150
    // seconds are used up.
    for (int kill = 0; kill < 30 && (kill < 5 || std::chrono::steady_clock::now() < budget);
         ++kill) {
        SCOPED_TRACE(kill);
        const std::string output = dir + "/child" + std::to_string(kill) + ".out";
        DWTest::ChildProcess child;
        ASSERT_TRUE(child.start({self, "--gtest_filter=DWPersistentDataCrashChild.RewriteForever"},
                                output));
        // Learn how long one rewrite takes from the first two, then kill at a random moment of
        // the following ones.
        auto saves = [&output] {
            const std::string text = DWTest::readFile(output);
            long count = 0;
            for (size_t at = text.find("saved\n"); at != std::string::npos;
                 at = text.find("saved\n", at + 1))
                ++count;
            return count;
        };
        // Polls the child's output until it shows the wanted number of saves, for at least 20000 *
        // 500 microseconds = 10 seconds before giving up. The return value is the time at which
        // waiting ended, in either case.
        auto waitFor = [&saves](long count) {
            for (int i = 0; i < 20000 && saves() < count; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            return std::chrono::steady_clock::now();
        };
        const auto first = waitFor(1);
        const auto second = waitFor(2);
        const long cycle =
            std::chrono::duration_cast<std::chrono::microseconds>(second - first).count();
        // With a cycle of 8000 the delay is 0 to 8000 microseconds, so the kill can land anywhere
        // in the next rewrite. Adding 1 includes the upper end and avoids a division by zero when
        // the cycle is 0.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (cycle + 1)));
        child.signal(SIGKILL);
        // 128 plus the signal number means that the child was ended by the signal. Any other value
        // would mean that it had stopped by itself, and the kill would have tested nothing.
        EXPECT_EQ(128 + SIGKILL, child.wait());
        const std::string out = DWTest::readFile(output);
        const size_t root = out.find("root=");
        if (root != std::string::npos) {
            std::error_code ec;
            // Skips the five characters of "root=" and takes the rest of that line. Errors go into
            // ec, so a folder that is already gone does not throw.
            std::filesystem::remove_all(out.substr(root + 5, out.find('\n', root) - root - 5), ec);
        }
        const int64_t gen = generationOf(path);
        // Since last is never negative, this one check catches both a damaged journal, reported as
        // -1, and a return to an older generation.
        ASSERT_GE(gen, last) << "the journal is short or went back";
        advanced += gen > last;
        last = gen;
    }
    unsetenv("DW_JOURNAL_CRASH_PATH");
    // Without progress the checks above would also pass on a journal that was never written, so at
    // least one kill must have found a newer generation.
    EXPECT_GT(advanced, 0);
    EXPECT_GT(last, 0);
}

}  // namespace
