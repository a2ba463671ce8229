/*
 * Exercises a JSON-backed record class, its typed keys and its collection through small
 * subclasses: export and persistence filters, typed access, comparison, import checks, membership,
 * block splitting and masked dumps. Each record class has one key map that its static keys are
 * constructed with, and getKeyMap() hands that same map to the base class. The collection subclass
 * supplies the item key map, an acceptance check, a factory and an export hook. Tests feed in
 * parsed JSON text and compare the resulting data or the captured log lines. Reading the captured
 * lines uses them up, so a test drains earlier messages before checking later ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "DW.h"
#include "DWJsonDictionary.h"
#include "TestLog.h"

// A record class as the system declares them: one key map, keys as static objects.
class TestRecord : public DWJsonDictionary {
public:
    // The function-local static is built on the first call, so the map exists by the time a static
    // key below is constructed with it, whatever the order of static initialization.
    static KeyMap& keyMap() {
        static KeyMap map;
        return map;
    }
    static const NumberKey NEITHER;
    static const NumberKey EXPORTED;
    static const StringKey PERSISTENT;
    static const StringKey BOTH;
    static const ObjectKey OBJECT;
    static const ArrayKey ARRAY;
    static const BoolKey FLAG;
    static const DoubleKey RATIO;
    static const StringKey BASIC_AUTH;

    using DWJsonDictionary::DWJsonDictionary;
    std::string getKey() override { return "TestRecord"; }
    const KeyMap& getKeyMap() const override { return keyMap(); }
};

// The last argument is a set of flag bits. As the first test shows, 1 makes a key exported and 256
// makes it persistent, so 257 (256 + 1) gives both and 0 gives neither.
const DWJsonDictionary::NumberKey TestRecord::NEITHER("neither", TestRecord::keyMap(), 0);
const DWJsonDictionary::NumberKey TestRecord::EXPORTED("exported", TestRecord::keyMap(), 1);
const DWJsonDictionary::StringKey TestRecord::PERSISTENT("persistent", TestRecord::keyMap(), 256);
const DWJsonDictionary::StringKey TestRecord::BOTH("both", TestRecord::keyMap(), 257);
const DWJsonDictionary::ObjectKey TestRecord::OBJECT("object", TestRecord::keyMap(), 257);
const DWJsonDictionary::ArrayKey TestRecord::ARRAY("array", TestRecord::keyMap(), 257);
const DWJsonDictionary::BoolKey TestRecord::FLAG("flag", TestRecord::keyMap(), 257);
const DWJsonDictionary::DoubleKey TestRecord::RATIO("ratio", TestRecord::keyMap(), 257);
// The name matters here: the dump test relies on a member called "basicAuth" being masked.
const DWJsonDictionary::StringKey TestRecord::BASIC_AUTH("basicAuth", TestRecord::keyMap(), 257);

// Items declare only "declared"; an item holding "bad" is rejected by the class's own check.
class TestItem : public DWJsonDictionary {
public:
    // A map of its own, separate from TestRecord's, so a key declared there is unknown here.
    static KeyMap& keyMap() {
        static KeyMap map;
        return map;
    }
    static const NumberKey DECLARED;
    static const BoolKey BAD;
    static const StringKey SECRET;
    using DWJsonDictionary::DWJsonDictionary;
    std::string getKey() override { return "item"; }
    const KeyMap& getKeyMap() const override { return keyMap(); }
};

const DWJsonDictionary::NumberKey TestItem::DECLARED("declared", TestItem::keyMap(), 257);
const DWJsonDictionary::BoolKey TestItem::BAD("bad", TestItem::keyMap(), 257);
// Persistent but not exported, which lets the collection tests see whether a view filters by the
// export bit.
const DWJsonDictionary::StringKey TestItem::SECRET("sessionSecret", TestItem::keyMap(), 256);

class TestCollection : public DWJsonDictionaryCollection {
public:
    const KeyMap& getItemKeyMap() const override { return TestItem::keyMap(); }
    // Refuses an item as soon as the member is present. The pointer is tested, not the boolean, so
    // {"bad":false} would be refused as well.
    bool isValidItem(const std::string& key, DWJsonObject* item) override {
        (void)key;
        return item->get("bad") == nullptr;
    }
    Item createItem(DWJsonObject* json) override { return boost::make_shared<TestItem>(json); }
    // Leaves a visible mark in the JSON it is given, so that a test can tell which representation
    // of the collection runs this hook.
    void adjustJsonForExport(DWJsonObject* json) override {
        json->replace("exportedBy", new DWJsonBool(true));
    }
};

namespace {

using Value = std::unique_ptr<DWJsonData>;

// A null result is recorded as a failure together with the text but is still returned, because
// EXPECT_TRUE does not end the test. The pointer is raw and no test deletes it: each passes it
// straight to a constructor or to loadJson().
DWJsonObject* object(const std::string& text) {
    DWJsonObject* o = DWJsonCast<DWJsonObject>(DWJsonData::parse(text));
    EXPECT_TRUE(o != nullptr) << text;
    return o;
}

class DWJsonDictionaryTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
    // The messages of the JSON dictionary channel since the last call, after their severity.
    static std::vector<std::string> taken() {
        // The shared capture is emptied by this one call, so lines of other channels are gone too,
        // although they are not returned. The severity goes in front so that a test can check
        // level and text in one comparison.
        std::vector<std::string> lines;
        for (const DWTestLog::LoggedLine& line : DWTestLog::taken())
            if (line.channel == DWLogCh::DW_JSON_DICTIONARY.toString())
                lines.push_back(line.severity + " " + DWTestLog::bare(line));
        return lines;
    }
};

}  // namespace

TEST_F(DWJsonDictionaryTest, FlagWordsDecideExportAndPersistence) {
    TestRecord record(
        object("{\"neither\":1,\"exported\":2,\"persistent\":\"p\",\"both\":\"b\","
               "\"undeclared\":5}"));
    DWJsonObject exportedAll;
    // With true as the last argument the empty name list is no restriction: every key with the
    // export bit is written.
    record.exportToJson({}, &exportedAll, true);
    DWJsonObject exportedNamed;
    // Asking for a key by name does not override its flags. "neither" and "persistent" are left
    // out without a message, and only the unknown "nope" is logged.
    record.exportToJson({"neither", "exported", "persistent", "both", "nope"}, &exportedNamed,
                        false);
    EXPECT_EQ(std::vector<std::string>{"WARN Couldn't find a key with name 'nope', skipping."},
              taken());
    std::unique_ptr<DWJsonObject> persistent(record.getPersistentJson());

    struct {
        std::string name;
        bool exported;
        bool persistent;
    } cases[] = {
        {"neither", false, false}, {"exported", true, false},   {"persistent", false, true},
        {"both", true, true},      {"undeclared", false, true},  // members no key declares stay in
                                                                 // the persistent view
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.exported, exportedAll.contains(c.name));
        EXPECT_EQ(c.exported, exportedNamed.contains(c.name));
        EXPECT_EQ(c.persistent, persistent->contains(c.name));
    }
    // Only "exported" and "both" may come through, so the count catches any extra member that the
    // table does not name.
    EXPECT_EQ(2u, exportedNamed.size());
}

// A record built without JSON still exports its keys, each with the default of its type. "neither"
// and "persistent" are absent from the expected text because they lack the export bit.
TEST_F(DWJsonDictionaryTest, ExportOfUnsetKeysGivesTheirDefaults) {
    TestRecord record;
    DWJsonObject exported;
    record.exportToJson({}, &exported, true);
    Value expected(
        DWJsonData::parse("{\"exported\":0,\"both\":\"\",\"object\":{},\"array\":[],"
                          "\"flag\":false,\"ratio\":0,\"basicAuth\":\"\"}"));
    // Compared as JSON values, not as text, so the check does not rest on how a number such as the
    // ratio's 0 is printed.
    EXPECT_TRUE(exported.equals(expected.get())) << exported.serialize();
}

TEST_F(DWJsonDictionaryTest, TypedAccessorsLoadAndClear) {
    TestRecord record(object("{\"exported\":2.9,\"both\":\"x\"}"));
    // calc64() drops the fraction, so 2.9 reads as 2.
    EXPECT_EQ(2, record.calc64(TestRecord::EXPORTED));
    // A 16-digit number, as microsecond times have. It is below 2^53 (9007199254740992), so it and
    // the sum after adding 4 are exact even when held as a double.
    record.setInt64(TestRecord::NEITHER, 1700000000123456);
    record.increment(TestRecord::NEITHER, 4);
    EXPECT_EQ(1700000000123460, record.calc64(TestRecord::NEITHER));
    record.setString(TestRecord::BOTH, "y");
    EXPECT_EQ("y", record.getString(TestRecord::BOTH));
    EXPECT_TRUE(record.getData()->contains(TestRecord::BOTH));
    record.remove(TestRecord::BOTH);
    EXPECT_FALSE(record.getData()->contains(TestRecord::BOTH));
    // The caller owns the clone. A key that holds nothing, like BOTH after its removal, gives null
    // instead of a default value.
    Value clone(record.getJsonClone(TestRecord::NEITHER));
    ASSERT_TRUE(clone != nullptr);
    EXPECT_EQ("1700000000123460", clone->serialize());
    EXPECT_EQ(nullptr, record.getJsonClone(TestRecord::BOTH));

    // Null is refused with a warning and the old data stays, which is why EXPORTED still reads 2.
    record.loadJson(nullptr);
    EXPECT_EQ(std::vector<std::string>{"WARN Asked to load NULL Json object, returning."}, taken());
    EXPECT_EQ(2, record.calc64(TestRecord::EXPORTED));
    // Loading replaces the data instead of merging into it. The undeclared "a" is kept here,
    // whereas the collection strips undeclared members from its items on import.
    record.loadJson(object("{\"a\":1}"));
    EXPECT_EQ("{\"a\":1}", record.getData()->toString());
    record.clear();
    EXPECT_EQ("{}", record.getData()->toString());

    // The dictionary's lock and its data's lock are one lock.
    record.lock();
    // The thread already holds the lock, and try_lock() succeeds because the lock is recursive.
    // Both holds must be released, one through each object.
    EXPECT_TRUE(record.getData()->try_lock());
    record.getData()->unlock();
    record.unlock();
}

// Values are compared as the key's own type reads them. A NumberKey sees 2.9 and 2.1 both as 2 and
// finds them equal, while a DoubleKey tells them apart. Under an ObjectKey, 1 and "x" both read as
// null and count as equal, but {} against 1 has only one null and differs. A member missing on one
// side differs even from {}.
TEST_F(DWJsonDictionaryTest, HaveEqualKeyValues) {
    struct {
        const DWJsonDictionary::Key* key;
        std::string a;
        std::string b;
        bool equal;
        std::string trace;
    } cases[] = {
        {&TestRecord::OBJECT, "{\"object\":{\"a\":1}}", "{\"object\":{\"a\":1}}", true, ""},
        {&TestRecord::OBJECT, "{\"object\":{\"a\":1}}", "{\"object\":{\"a\":2}}", false,
         "Key object differs in value in the dictionaries"},
        {&TestRecord::OBJECT, "{\"object\":1}", "{\"object\":\"x\"}", true, ""},
        {&TestRecord::OBJECT, "{\"object\":{}}", "{\"object\":1}", false,
         "Key object present, but value is NULL in one of the dictionaries"},
        {&TestRecord::OBJECT, "{\"object\":{}}", "{}", false,
         "Key object is not present in both the dictionaries"},
        {&TestRecord::ARRAY, "{\"array\":[1,2]}", "{\"array\":[1,2]}", true, ""},
        {&TestRecord::ARRAY, "{\"array\":[1,2]}", "{\"array\":[2,1]}", false,
         "Key array differs in value in the dictionaries"},
        {&TestRecord::EXPORTED, "{\"exported\":2.9}", "{\"exported\":2.1}", true, ""},
        {&TestRecord::RATIO, "{\"ratio\":2.9}", "{\"ratio\":2.1}", false,
         "Key ratio differs in value in the dictionaries"},
        {&TestRecord::BOTH, "{\"both\":\"a\"}", "{\"both\":\"a\"}", true, ""},
        {&TestRecord::BOTH, "{\"both\":\"a\"}", "{\"both\":\"b\"}", false,
         "Key both differs in value in the dictionaries"},
        {&TestRecord::FLAG, "{\"flag\":true}", "{\"flag\":false}", false,
         "Key flag differs in value in the dictionaries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        TestRecord a(object(c.a));
        TestRecord b(object(c.b));
        EXPECT_EQ(c.equal, c.key->haveEqualKeyValues(a, b));
        std::vector<std::string> traces;
        for (const std::string& line : taken()) {
            // Only the TRACE lines give the reason for a verdict, so other severities are ignored.
            // 6 is the length of "TRACE ".
            if (line.rfind("TRACE ", 0) == 0) traces.push_back(line.substr(6));
        }
        // An empty trace has to become an empty list, since a list holding one empty string would
        // not match a case that logged nothing.
        EXPECT_EQ(c.trace.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.trace},
                  traces);
    }
}

// The members meet different fates: k1 and k4 are not objects and are dropped with a warning, k2
// is kept without its undeclared "zz", and k3 is refused by isValidItem() with no message on this
// channel. "old" is not in the new JSON and disappears.
TEST_F(DWJsonDictionaryTest, CollectionImportChecksStripsAndReplaces) {
    TestCollection collection;
    collection.createAndAdd("old");
    ASSERT_TRUE(collection.get("old"));
    collection.loadJson(
        object("{\"k1\":5,\"k2\":{\"declared\":1,\"zz\":2},"
               "\"k3\":{\"declared\":3,\"bad\":true},\"k4\":[]}"));
    std::vector<std::string> lines = taken();
    // Sorting keeps the check independent of the order in which members are visited.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(
        (std::vector<std::string>{
            "WARN Found non-DWJsonDictionary::Key (zz) on import. Stripping.",
            "WARN Trying to import data for 'k1', but was not of type DWJsonObject. Deleting.",
            "WARN Trying to import data for 'k4', but was not of type DWJsonObject. Deleting.",
        }),
        lines);
    EXPECT_EQ(std::vector<std::string>{"k2"}, collection.getKeys());
    ASSERT_TRUE(collection.get("k2"));
    EXPECT_EQ("{\"declared\":1}", collection.get("k2")->getData()->toString());
    EXPECT_FALSE(collection.get("old"));

    collection.loadJson(nullptr);
    EXPECT_EQ(1u, collection.size());
}

TEST_F(DWJsonDictionaryTest, CollectionMembershipAndUse) {
    TestCollection collection;
    // The first call creates an item around an empty object, and the next call with the same key
    // returns that same item.
    DWJsonDictionaryCollection::Item first = collection.getOrCreate("a");
    ASSERT_TRUE(first);
    EXPECT_EQ("{}", first->getData()->toString());
    EXPECT_EQ(first, collection.getOrCreate("a"));
    // A taken key is refused: add() returns false and the first item stays in place.
    EXPECT_FALSE(collection.add("a", boost::make_shared<TestItem>()));
    EXPECT_EQ(first, collection.get("a"));
    EXPECT_TRUE(collection.containsItem(first));

    EXPECT_FALSE(collection.isInUse(first));  // the collection and this caller
    {
        // A third reference turns the answer to true. It ends with the block, which brings the
        // count back to two.
        DWJsonDictionaryCollection::Item third = first;
        EXPECT_TRUE(collection.isInUse(first));
    }
    DWJsonDictionaryCollection::Item stranger = boost::make_shared<TestItem>();
    // Even with a second reference, an item that the collection does not hold is not reported as
    // in use.
    DWJsonDictionaryCollection::Item strangerToo = stranger;
    EXPECT_FALSE(collection.containsItem(stranger));
    EXPECT_FALSE(collection.isInUse(stranger));

    collection.remove("a");
    EXPECT_FALSE(collection.get("a"));
    first->getData()->setInt64("declared", 9);  // a detached item keeps working
    EXPECT_EQ(9, first->calc64(TestItem::DECLARED));
    // A removed item may be added again under another key. clear() then lets go of it, while
    // "first" still keeps it alive.
    collection.add("b", first);
    collection.clear();
    EXPECT_EQ(0u, collection.size());
}

TEST_F(DWJsonDictionaryTest, CollectionRepresentations) {
    TestCollection collection;
    collection.loadJson(
        object("{\"x\":{\"declared\":1,\"sessionSecret\":\"s\"},\"y\":{\"declared\":2}}"));
    std::unique_ptr<DWJsonObject> all(collection.getJsonRepresentation());
    Value expectedAll(DWJsonData::parse(
        "{\"x\":{\"declared\":1,\"sessionSecret\":\"s\"},\"y\":{\"declared\":2}}"));
    EXPECT_TRUE(all->equals(expectedAll.get())) << all->serialize();
    // Only the persistent form passes through adjustJsonForExport(). The hook receives the JSON of
    // the whole collection, so "exportedBy" stands beside "x" and "y" and not inside them.
    std::unique_ptr<DWJsonObject> persistent(collection.getPersistentJson());
    Value expectedPersistent(
        DWJsonData::parse("{\"x\":{\"declared\":1,\"sessionSecret\":\"s\"},\"y\":{\"declared\":2},"
                          "\"exportedBy\":true}"));
    EXPECT_TRUE(persistent->equals(expectedPersistent.get())) << persistent->serialize();
}

// A block carries at most 3996 characters besides its prefix. Without newlines 10000 characters
// split into 3996 + 3996 + 2008. With a newline after 3000 characters the cut falls there instead,
// and newlines at a cut or at the end of the text are dropped.
TEST_F(DWJsonDictionaryTest, SplitIntoBlocks) {
    struct {
        std::string text;
        std::vector<size_t> sizes;  // of the blocks without their prefixes
    } cases[] = {
        {"", {}},
        {std::string(3996, 'a'), {3996}},
        {std::string(3995, 'a') + "\n", {3995}},
        {std::string(10000, 'a'), {3996, 3996, 2008}},
        {std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\n", {3000, 3000}},
        {std::string(3995, 'a') + "\n" + std::string(10, 'b'), {3995, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        // The leftover entry proves that the output is cleared first: for the empty text the list
        // must end up with no blocks at all.
        std::vector<std::string> blocks = {"stale"};
        DWLog::splitIntoBlocks(c.text, &blocks);
        ASSERT_EQ(c.sizes.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::string prefix;
            // A single block carries no prefix. The last block of the 10000 character case starts
            // with "BLOCK #3/3:" and a newline.
            if (blocks.size() > 1)
                prefix =
                    "BLOCK #" + std::to_string(i + 1) + "/" + std::to_string(blocks.size()) + ":\n";
            // rfind() with position 0 can match only at the start, so this is a starts-with test,
            // and an empty prefix passes it.
            EXPECT_EQ(0u, blocks[i].rfind(prefix, 0)) << blocks[i].substr(0, 20);
            EXPECT_EQ(c.sizes[i], blocks[i].size() - prefix.size());
            EXPECT_EQ(std::string::npos, blocks[i].find('\n', prefix.size()));
        }
    }
}

// Dumps go to log files that are uploaded: credential members must be masked.
TEST_F(DWJsonDictionaryTest, DumpsMaskCredentials) {
    TestRecord record(object("{\"basicAuth\":\"dXNlcjpwYXNz\",\"both\":\"visible\"}"));
    // A short dump gives two messages, a heading and then the JSON in one piece.
    TestRecord::logData(record);
    std::vector<std::string> lines = taken();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("WARN TestRecord dump:", lines[0]);
    EXPECT_EQ(std::string::npos, lines[1].find("dXNlcjpwYXNz"));
    EXPECT_NE(std::string::npos, lines[1].find(DW_JSON_CREDENTIAL_MASK));
    EXPECT_NE(std::string::npos, lines[1].find("visible"));
    EXPECT_NE(std::string::npos, lines[1].find("\n  \""));  // the indented form
    // Masking applies to the dump alone; the record's own text keeps the value.
    EXPECT_NE(std::string::npos, record.getData()->toString().find("dXNlcjpwYXNz"));

    TestCollection collection;
    std::string items = "{";
    // Each item takes more than 40 characters even without its secret, so 200 of them exceed 8000
    // and cannot fit into two blocks of 3996.
    for (int i = 0; i < 200; ++i)
        items += "\"auth-item-" + std::to_string(i) + "\":{\"declared\":" + std::to_string(i) +
                 ",\"sessionSecret\":\"hidden-value\"},";
    // Overwrites the comma that the loop left after the last item, which closes the object.
    items.back() = '}';
    collection.loadJson(object(items));
    // Throws away anything the import logged, so that the lines checked below come from the dump
    // alone.
    taken();
    collection.logData();
    lines = taken();
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ("WARN TestCollection dump:", lines[0]);
    EXPECT_EQ(0u, lines[1].rfind("WARN BLOCK #1/", 0)) << lines[1].substr(0, 30);
    // Joined so that the last item can be found whichever block it landed in.
    std::string all;
    for (const std::string& line : lines) {
        EXPECT_EQ(std::string::npos, line.find("hidden-value"));
        all += line;
    }
    // Item keys are shown even where they look like credential names.
    EXPECT_NE(std::string::npos, all.find("auth-item-199"));
}

// findKey() returns the address of the static key object itself, so keys can be compared by
// pointer. The lookup is case-sensitive and limited to the map it is given.
TEST_F(DWJsonDictionaryTest, KeyLookup) {
    EXPECT_EQ(&TestRecord::BOTH, DWJsonDictionary::findKey(TestRecord::keyMap(), "both"));
    EXPECT_EQ(nullptr, DWJsonDictionary::findKey(TestRecord::keyMap(), "Both"));
    EXPECT_EQ(nullptr, DWJsonDictionary::findKey(TestItem::keyMap(), "both"));
    EXPECT_TRUE(TestRecord::BOTH.isExported() && TestRecord::BOTH.isPersistent());
    EXPECT_FALSE(TestRecord::NEITHER.isExported() || TestRecord::NEITHER.isPersistent());
}
