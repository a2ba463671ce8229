/*
 * Tests a holder that keeps one JSON value behind a recursive lock and offers typed getters,
 * setters, container operations and a version number. A call that meets the wrong kind of data is
 * expected to return a neutral value or do nothing, usually with one warning. Many tests are
 * tables of lambdas: each runs one accessor, then expectWarning() drains the log, so no message
 * carries over into the next case. Two tests pin down which calls move the version, and the last
 * one shares a holder between threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "DW.h"
#include "DWJsonLocking.h"
#include "DWStrUtils.h"
#include "TestLog.h"

namespace {

class DWJsonLockingTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
    // The filter is static state shared by all tests. One test switches the locking channel off,
    // and without this reset the tests after it would find no warnings.
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString("*,TRACE+"); }

    // The messages of the JSON locking channel since the last call, after their severity.
    static std::vector<std::string> taken() {
        // The message is kept whole, not reduced to its bare text, because expectWarning() looks
        // in it for the source name and the calling function.
        std::vector<std::string> lines;
        for (const DWTestLog::LoggedLine& line : DWTestLog::taken())
            if (line.channel == DWLogCh::DW_JSON_LOCKING.toString())
                lines.push_back(line.severity + " " + line.message);
        return lines;
    }

    // Exactly one warning ending in the text, from the named accessor, or none for "".
    static void expectWarning(const std::string& text, const std::string& function = "") {
        // Taking the lines here means that each call judges only what was logged since the one
        // before.
        const std::vector<std::string> lines = taken();
        if (text.empty()) {
            // front() needs a non-empty list, and that holds: the message is evaluated only when
            // the expectation fails, which means there is at least one line.
            EXPECT_TRUE(lines.empty()) << lines.front();
            return;
        }
        // Guards the uses of lines[0] below. A failed ASSERT leaves only this helper; the calling
        // test goes on.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].rfind("WARN ", 0)) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find("DWJsonLocking")) << lines[0];
        if (!function.empty()) {
            EXPECT_NE(std::string::npos, lines[0].find(function + "(")) << lines[0];
        }
        const std::string tail = text + "\n";
        // Accepts the text at the very end or followed by one newline. The sizes are compared
        // before each subtraction because an unsigned difference would wrap around, and compare()
        // throws when its position lies beyond the string.
        const bool endsWith =
            lines[0].size() >= text.size() &&
            (lines[0].compare(lines[0].size() - text.size(), text.size(), text) == 0 ||
             (lines[0].size() >= tail.size() &&
              lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) == 0));
        EXPECT_TRUE(endsWith) << lines[0] << "\nexpected the end: " << text;
    }

    // Wraps whatever kind the text parses to, be it object, array or scalar. The callers own the
    // result and put it in a unique_ptr.
    static DWJsonLockingData* holder(const std::string& json) {
        return new DWJsonLockingData(DWJsonData::parse(json));
    }
};

}  // namespace

TEST_F(DWJsonLockingTest, NewHolderHoldsAnEmptyObject) {
    DWJsonLockingData data;
    EXPECT_EQ("{}", data.toString());
    EXPECT_NE(nullptr, data.getJsonObject());
}

// An absent key is an ordinary case: the getter returns its default and logs nothing. A member of
// the wrong kind gives the same default, but with a warning that quotes the value and the key.
TEST_F(DWJsonLockingTest, GettersOnAnObject) {
    std::unique_ptr<DWJsonLockingData> data(
        holder("{\"b\":true,\"p\":2.9,\"m\":-2.9,\"i\":3,\"s\":\"text\",\"o\":{\"x\":1},\"a\":[1],"
               "\"t\":9007199254740993,\"huge\":1e300,\"tiny\":-1e300}"));
    // calc64() cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. Values out of range are
    // clamped: 1e300 becomes 9223372036854775807 and -1e300 the lowest int64_t. A plain cast of
    // such a double would be undefined behavior in C++.
    struct {
        // Results are turned into text so that getters with different return types fit into one
        // table. For pointers that should be null, the comparison with nullptr is what gets
        // printed.
        std::function<std::string()> get;
        std::string result;
        std::string warning;
    } cases[] = {
        {[&] { return DWBoolToString(data->test("b")); }, "true", ""},
        {[&] { return DWBoolToString(data->test("absent")); }, "false", ""},
        {[&] { return DWBoolToString(data->test("i")); }, "false",
         "Called DWJsonLockingData::test() on non-boolean value '3' at key 'i', returning false."},
        {[&] { return DWInt64ToString(data->calc64("p")); }, "2", ""},
        {[&] { return DWInt64ToString(data->calc64("m")); }, "-2", ""},
        {[&] { return DWInt64ToString(data->calc64("absent")); }, "0", ""},
        {[&] { return DWInt64ToString(data->calc64("huge")); }, "9223372036854775807", ""},
        {[&] { return DWInt64ToString(data->calc64("tiny")); }, "-9223372036854775808", ""},
        {[&] { return DWInt64ToString(data->calc64("s")); }, "0",
         "Called DWJsonLockingData::calc64() on non-numeric value '\"text\"' at key 's', returning "
         "0."},
        {[&] { return std::to_string(data->getDouble("p")); }, "2.900000", ""},
        {[&] { return std::to_string(data->getDouble("b")); }, "0.000000",
         "Called DWJsonLockingData::getDouble() on non-numeric value 'true' at key 'b', returning "
         "0.0."},
        {[&] { return data->getString("s"); }, "text", ""},
        {[&] { return data->getString("absent"); }, "", ""},
        {[&] { return data->getString("i"); }, "",
         "Called DWJsonLockingData::getString() on non-string value '3' at key 'i', returning "
         "(\"\")."},
        {[&] { return data->getObject("o")->serialize(); }, "{\"x\":1}", ""},
        {[&] { return DWBoolToString(data->getObject("absent") == nullptr); }, "true", ""},
        {[&] { return DWBoolToString(data->getObject("a") == nullptr); }, "true",
         "Called DWJsonLockingData::getObject() on non-DWJsonObject value '[1]' at key 'a', "
         "returning NULL."},
        {[&] { return data->getArray("a")->serialize(); }, "[1]", ""},
        {[&] { return DWBoolToString(data->getArray("o") == nullptr); }, "true",
         "Called DWJsonLockingData::getArray() on non-DWJsonArray value '{\"x\":1}' at key 'o', "
         "returning NULL."},
        {[&] { return DWBoolToString(data->contains("s") && data->contains("a")); }, "true", ""},
        {[&] { return DWBoolToString(data->contains("absent")); }, "false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result + " / " + c.warning);
        EXPECT_EQ(c.result, c.get());
        expectWarning(c.warning);
    }
}

TEST_F(DWJsonLockingTest, SettersAndIncrement) {
    std::unique_ptr<DWJsonLockingData> data(holder("{\"s\":\"x\",\"n\":1,\"t\":true}"));
    data->setBool("s", true);  // another kind: replaced without a warning
    // 2^53 is the limit up to which a double can represent every integer exactly, and it must come
    // back unchanged.
    data->setInt64("n", (int64_t{1} << 53));
    data->setInt64("new", -7);
    data->setDouble("d", 0.25);
    data->setString("str", "v");
    data->setString("str", "w");
    // An absent counter starts from 0, so the two calls give 5 and then 1700000000000005.
    data->increment("counter", 5);
    data->increment("counter", 1700000000000000);
    expectWarning("");
    // A boolean is not treated as a number: the call warns and the member is still true
    // afterwards.
    data->increment("t", 1);
    expectWarning("Can't increment non-numeric JSON value!", "DWJsonLockingData::increment");
    EXPECT_TRUE(data->test("s"));
    EXPECT_EQ(int64_t{1} << 53, data->calc64("n"));
    EXPECT_EQ(-7, data->calc64("new"));
    EXPECT_EQ(0.25, data->getDouble("d"));
    EXPECT_EQ("w", data->getString("str"));
    EXPECT_EQ(1700000000000005, data->calc64("counter"));
    EXPECT_TRUE(data->test("t"));
    // Microsecond times survive the text.
    std::unique_ptr<DWJsonLockingData> back(holder(data->toString()));
    EXPECT_EQ(1700000000000005, back->calc64("counter"));
    EXPECT_EQ(int64_t{1} << 53, back->calc64("n"));
    expectWarning("");
}

TEST_F(DWJsonLockingTest, ContainerOperations) {
    std::unique_ptr<DWJsonLockingData> data(holder("{\"ones\":[1.0],\"bools\":[true],\"n\":4}"));
    // insertBack() adds a value only if the array lacks an equal one. 1.0 equals 1, so "ones"
    // keeps one element, while true and 1 are different kinds, so "bools" grows to two.
    data->insertBack("ones", new DWJsonNumber(1));
    data->insertBack("bools", new DWJsonNumber(1));
    // A missing member is created as an array, and pushBack() below does the same.
    data->insertBack("fresh", new DWJsonString("a"));
    // pushBack() appends without looking for an equal value, which is how "ones" becomes [1,1].
    data->pushBack("ones", new DWJsonNumber(1));
    data->pushBack("list", new DWJsonNull());
    // The first call creates the object "sub" and the second overwrites "k" inside it. The form
    // with two arguments sets the member itself.
    data->replace("sub", "k", new DWJsonBool(true));
    data->replace("sub", "k", new DWJsonBool(false));
    data->replace("whole", new DWJsonArray());
    expectWarning("");
    EXPECT_EQ("[1,1]", data->getArray("ones")->serialize());
    EXPECT_EQ("[true,1]", data->getArray("bools")->serialize());
    EXPECT_EQ("[\"a\"]", data->getArray("fresh")->serialize());
    EXPECT_EQ("[null]", data->getArray("list")->serialize());
    EXPECT_EQ("{\"k\":false}", data->getObject("sub")->serialize());
    EXPECT_EQ("[]", data->getArray("whole")->serialize());

    // Values refused for storage are destroyed (the leak checker would see them otherwise).
    struct {
        std::function<void()> call;
        std::string warning;
    } refused[] = {
        {[&] { data->replace("n", "k", new DWJsonString("lost")); },
         "Tried to replace() onto a non-DWJsonOject. Doing nothing."},
        {[&] { data->pushBack("n", new DWJsonString("lost")); },
         "Tried to pushBack() onto a non-array JSON object. Doing nothing."},
        {[&] { data->insertBack("n", new DWJsonString("lost")); },
         "Tried to insertBack() onto a non-array JSON object. Doing nothing."},
    };
    // Each call hands over a freshly allocated value. Ownership passes to the holder even when it
    // stores nothing, so a caller must not delete the value after a refusal.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.warning);
        c.call();
        expectWarning(c.warning);
    }
    EXPECT_EQ(4, data->calc64("n"));
    data->remove("n");
    // Removing a missing key is no error and logs nothing; the check at the end of the test covers
    // this.
    data->remove("absent");
    EXPECT_FALSE(data->contains("n"));
    data->clear();
    EXPECT_EQ("{}", data->toString());
    expectWarning("");
}

// Access by key needs an object at the top level. Here it meets an array, and the text must still
// be [1,2] after every call: no setter turns the array into an object.
TEST_F(DWJsonLockingTest, HolderOfAnArrayWarnsAndKeepsItsKind) {
    std::unique_ptr<DWJsonLockingData> data(holder("[1,2]"));
    const std::string held = "[1,2]";
    // The wording differs from method to method and some messages leave out the held data, so each
    // is spelled out. remove() is the one call in this table that stays silent.
    struct {
        std::function<void()> call;
        std::string warning;
    } cases[] = {
        {[&] { EXPECT_FALSE(data->test("k")); },
         "Called DWJsonLockingData::test on non-DWJsonObject data '" + held +
             "', returning false."},
        {[&] { EXPECT_EQ(0, data->calc64("k")); },
         "Called DWJsonLockingData::calc64() on non-DWJsonObject object '" + held +
             "', returning 0."},
        {[&] { EXPECT_EQ(0.0, data->getDouble("k")); },
         "Called DWJsonLockingData::getDouble on non-DWJsonObject object '" + held +
             "', returning 0.0."},
        {[&] { EXPECT_EQ("", data->getString("k")); },
         "Called DWJsonLockingData::getString on non-DWJsonObject data '" + held +
             "', returning \"\"."},
        {[&] { EXPECT_EQ(nullptr, data->getObject("k")); },
         "Called DWJsonLockingData::getObject on non-DWJsonObject data '" + held +
             "', returning NULL."},
        {[&] { EXPECT_EQ(nullptr, data->getArray("k")); },
         "Called DWJsonLockingData::getArray on non-DWJsonObject data '" + held +
             "', returning NULL."},
        {[&] { EXPECT_FALSE(data->contains("k")); },
         "Called 'contains' on non-object JSON data '" + held + "'. Returning false."},
        {[&] { data->setBool("k", true); },
         "Called DWJsonLockingData::setBool on non-DWJsonObject object '" + held +
             "', doing nothing."},
        {[&] { data->setInt64("k", 1); },
         "Called DWJsonLockingData::setInt64 on non-DWJsonObject object '" + held +
             "', doing nothing."},
        {[&] { data->setDouble("k", 1); },
         "Called DWJsonLockingData::setDouble on non-DWJsonObject data '" + held +
             "', doing nothing."},
        {[&] { data->setString("k", "v"); },
         "Called DWJsonLockingData::setString on non-DWJsonObject data '" + held +
             "', doing nothing."},
        {[&] { data->increment("k", 1); },
         "Called DWJsonLockingData::increment on non-DWJsonObject data '" + held +
             "', doing nothing."},
        {[&] { data->replace("k", "s", new DWJsonNull()); },
         "Called DWJsonLockingData::replace on non-DWJsonObject data '" + held +
             "', doing nothing."},
        {[&] { data->replace("k", new DWJsonNull()); },
         "Called DWJsonLockingData::replace on object with non-DWJsonObject data type, doing "
         "nothing."},
        {[&] { data->pushBack("k", new DWJsonNull()); },
         "Called 'pushBack' on non-object JSON data. Doing nothing."},
        {[&] { data->insertBack("k", new DWJsonNull()); },
         "Called 'insertBack' on non-object JSON data. Doing nothing."},
        {[&] { data->remove("k"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        c.call();
        expectWarning(c.warning);
        EXPECT_EQ(held, data->toString());
    }
    // Callers have to test this pointer: for anything but an object it is null, here without a
    // warning.
    EXPECT_EQ(nullptr, data->getJsonObject());
    // clear() empties the value but keeps its kind, so an array becomes [] and not {}.
    data->clear();
    EXPECT_EQ("[]", data->toString());
    expectWarning("");

    std::unique_ptr<DWJsonLockingData> scalar(holder("\"just text\""));
    // A scalar has no members to drop, so clear() warns and leaves it as it is.
    scalar->clear();
    expectWarning("Called 'clear' on non-object and non-array JSON type. Has no effect.");
    EXPECT_EQ("\"just text\"", scalar->toString());
}

TEST_F(DWJsonLockingTest, WarnOffLogsNothingAndBehavesTheSame) {
    // Leaves the other channels on and takes out this one. The ASSERT below stops the test if the
    // filter had no effect, because the silence checked later would then prove nothing.
    DWLog::s_channelConfig.setFilterFromString("*,TRACE+;-DW_JSON_LOCKING,*");
    ASSERT_FALSE(DWLog::isEnabled(DWLogCh::DW_JSON_LOCKING, DWLog::WARN));
    std::unique_ptr<DWJsonLockingData> data(holder("{\"t\":true,\"i\":3}"));
    // With the channel on, this read and the mismatched calls below would each log a warning.
    // Return values and stored data must not depend on that.
    EXPECT_EQ("", data->getString("i"));
    data->increment("t", 1);
    data->pushBack("i", new DWJsonNull());
    EXPECT_TRUE(data->test("t"));
    std::unique_ptr<DWJsonLockingData> array(holder("[]"));
    EXPECT_FALSE(array->test("k"));
    array->setString("k", "v");
    EXPECT_EQ("[]", array->toString());
    expectWarning("");
}

// A warning about a record must not carry its credentials into the log.
TEST_F(DWJsonLockingTest, WarningsMaskCredentialMembers) {
    // The warning quotes the entire array, so masking has to reach members at any depth, such as
    // "proxyPassword" inside a nested object.
    std::unique_ptr<DWJsonLockingData> array(
        holder("[{\"basicAuth\":\"c2VjcmV0\",\"url\":\"http://h/"
               "\",\"nested\":{\"proxyPassword\":\"pw1\"}}]"));
    EXPECT_FALSE(array->test("k"));
    // When one member is quoted, the name it was asked for by counts too. The number under
    // "authToken" and the whole object under "queryAuth" are hidden, although "k" itself is no
    // credential name. "rec" is an ordinary name, but the "Password" inside it is masked, capital
    // letter included.
    std::unique_ptr<DWJsonLockingData> data(
        holder("{\"authToken\":12345,\"queryAuth\":{\"k\":\"q-secret\"},\"rec\":[{\"Password\":"
               "\"pw2\"}]}"));
    EXPECT_EQ("", data->getString("authToken"));
    EXPECT_EQ(nullptr, data->getArray("queryAuth"));
    EXPECT_EQ(nullptr, data->getObject("rec"));
    const std::vector<std::string> lines = taken();
    // One warning for each of the four failed reads above.
    ASSERT_EQ(4u, lines.size());
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        for (const char* secret : {"c2VjcmV0", "pw1", "12345", "q-secret", "pw2"})
            EXPECT_EQ(std::string::npos, line.find(secret));
        // The mask must be present as well, so a line that merely left the value out would not
        // pass.
        EXPECT_NE(std::string::npos, line.find(DW_JSON_CREDENTIAL_MASK));
    }
    EXPECT_NE(std::string::npos, lines[0].find("http://h/"));  // the rest stays readable
    // The holder's own text is not masked: it is what API answers and the state file carry.
    EXPECT_NE(std::string::npos, data->toString().find("12345"));
}

// The version change saves rely on: every way of writing moves it, reading does not, and no two
// holders ever show the same one.
TEST_F(DWJsonLockingTest, VersionMovesWithEveryWayOfWriting) {
    DWJsonLockingData data;
    DWJsonLockingData other;
    EXPECT_NE(data.getVersion(), other.getVersion());
    // The entries run in this order on one holder and build on each other: increment() finds "n",
    // the nested replace() finds "o", and remove() finds "b". The getters for objects and arrays
    // count as writes because they hand out pointers through which a caller can change the data
    // without a setter.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"setBool", [&] { data.setBool("b", true); }},
        {"setInt64", [&] { data.setInt64("n", 1); }},
        {"setDouble", [&] { data.setDouble("d", 0.5); }},
        {"setString", [&] { data.setString("s", "x"); }},
        {"increment", [&] { data.increment("n", 1); }},
        {"replace", [&] { data.replace("o", new DWJsonObject()); }},
        {"replace sub", [&] { data.replace("o", "k", new DWJsonNumber(2)); }},
        {"pushBack", [&] { data.pushBack("a", new DWJsonNumber(1)); }},
        {"insertBack", [&] { data.insertBack("a", new DWJsonNumber(2)); }},
        {"getObject", [&] { data.getObject("o"); }},
        {"getArray", [&] { data.getArray("a"); }},
        {"getJsonObject", [&] { data.getJsonObject(); }},
        {"remove", [&] { data.remove("b"); }},
        {"clear", [&] { data.clear(); }},
    };
    for (const auto& write : writes) {
        const uint64_t before = data.getVersion();
        write.second();
        EXPECT_NE(before, data.getVersion()) << write.first;
        // The first of these writes moves the other holder's version, and the later ones store a
        // value it already has. The two versions must differ in either situation.
        other.setInt64("n", 1);
        EXPECT_NE(data.getVersion(), other.getVersion()) << write.first;
    }
    // clear() ran last in the table, so a member is stored again to give the reads below something
    // to find.
    data.setString("s", "x");
    const uint64_t before = data.getVersion();
    EXPECT_EQ("x", data.getString("s"));
    data.calc64("n");
    data.contains("s");
    data.toString();
    // Gives access to the object without counting as a write, unlike getJsonObject(), which moves
    // the version.
    data.viewJsonObject();
    EXPECT_EQ(before, data.getVersion());
}

// A setter that stores the value already held writes nothing, so the version stays; any value
// written differently moves it (0 and -0 are two texts, NaN is never the value held).
TEST_F(DWJsonLockingTest, VersionStaysForTheValueHeld) {
    DWJsonLockingData data;
    data.setBool("b", true);
    data.setInt64("n", 5);
    // 0.0 == -0.0 is true in C++, so plain equality cannot decide whether the stored text would
    // change. The "negative zero" case covers this.
    data.setDouble("d", 0.0);
    data.setString("s", "x");
    // NaN is unequal even to itself, so storing it a second time counts as a change.
    data.setDouble("nan", std::nan(""));
    struct Case {
        const char* name;
        std::function<void()> write;
        bool moves;
    };
    // The rows that repeat a value come first, while the members still hold what was set above.
    // Later rows build on earlier ones: "int other" stores the number 6, then "other kind" stores
    // the string "6", which has the same digits but is another JSON kind and so moves the version.
    const std::vector<Case> cases = {
        {"bool same", [&] { data.setBool("b", true); }, false},
        {"int same", [&] { data.setInt64("n", 5); }, false},
        {"double same", [&] { data.setDouble("d", 0.0); }, false},
        {"string same", [&] { data.setString("s", "x"); }, false},
        {"bool other", [&] { data.setBool("b", false); }, true},
        {"int other", [&] { data.setInt64("n", 6); }, true},
        {"negative zero", [&] { data.setDouble("d", -0.0); }, true},
        {"nan", [&] { data.setDouble("nan", std::nan("")); }, true},
        {"string other", [&] { data.setString("s", "y"); }, true},
        {"other kind", [&] { data.setString("n", "6"); }, true},
    };
    for (const Case& c : cases) {
        const uint64_t before = data.getVersion();
        c.write();
        EXPECT_EQ(c.moves, before != data.getVersion()) << c.name;
    }
}

TEST_F(DWJsonLockingTest, AccessorsFromSeveralThreadsAndLockedSequences) {
    DWJsonLockingData data;
    std::vector<std::thread> threads;
    // 4 threads with 500 increments each make 2000, so a single lost update would show in the
    // count. The lambda may capture the holder by reference because the threads are joined before
    // it goes out of scope.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&data] {
            for (int i = 0; i < 500; ++i) {
                data.increment("count", 1);
                // i % 10 yields only 0 to 9 and insertBack() skips values already present, so
                // "seen" ends with 10 elements however the threads interleave.
                data.insertBack("seen", new DWJsonNumber(i % 10));
                // Several steps as one, through the holder's recursive lock.
                DWAutoLock guard(data);
                // The array still belongs to the holder and other threads append to it, so the
                // pointer may be used only while the guard is held.
                DWJsonArray* seen = data.getArray("seen");
                // setInt64() takes the lock a second time, which works only because it is
                // recursive. Reading the size and storing it under one hold keeps a thread from
                // overwriting a newer size with an older one.
                if (seen != nullptr) data.setInt64("size", static_cast<int64_t>(seen->size()));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(2000, data.calc64("count"));
    EXPECT_EQ(10, data.calc64("size"));
}
