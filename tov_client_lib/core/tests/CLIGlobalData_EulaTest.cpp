// The licence-agreement bookkeeping in the global data: entries, acknowledgement counting and
// retirement from the list of versions still to report.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "DWJson.h"
#include "DWJsonLocking.h"
#include "DWLog.h"
#include "TestLog.h"

namespace {

// Holds one global data object per test and offers three shortcuts: setRecent() plants the list of
// versions, recent() reads it back, and entry() shows the stored bookkeeping of one version as
// text. Whole entries can thus be compared, so an unexpected extra member fails a test as well.
class CLIGlobalDataEulaTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::startCapture();
        DWLog::s_channelConfig.setFilterFromString("*,INFO+");
    }
    void TearDown() override { DWLog::s_channelConfig.setFilterFromString(""); }

    void setRecent(const std::string& json) {
        // Writes straight into the dictionary, so a test can also plant an object or another wrong
        // kind of value where the list is expected.
        m_global.getData()->replace("recentEulaVersions", DWJsonData::parse(json));
    }
    std::vector<std::string> recent() {
        std::vector<std::string> out;
        m_global.getStringsInArray(CLIGlobalData::recentEulaVersions, out);
        return out;
    }
    // The entry's compact JSON, or "absent"; members in name order.
    std::string entry(const std::string& version) {
        // The lock covers the search and the loop, because the found object still belongs to the
        // global data. The lookup does not create an entry, so calling entry() does not change
        // what it inspects.
        DWAutoLock guard(m_global);
        const DWJsonObject* found = m_global.findEulaVersionData(version);
        if (found == nullptr) return "absent";
        // The sorted map makes the text independent of the order in which the JSON object yields
        // its members.
        std::map<std::string, std::string> members;
        for (const auto& member : *found) members[member.first] = member.second->serialize();
        std::string text;
        for (const auto& [name, value] : members)
            text += (text.empty() ? "{\"" : ",\"") + name + "\":" + value;
        return text.empty() ? "{}" : text + "}";
    }

    CLIConfig m_config{"", false};
    // Built from m_config and therefore declared after it, since members are initialised in the
    // order of their declaration.
    CLIGlobalData m_global{m_config};
};

// Counts one version up to its maximum. Calls 1 to 6 add to ackCount and leave the time members
// alone; the seventh reaches the maximum of 7 and retires the version instead of storing 7.
TEST_F(CLIGlobalDataEulaTest, SeventhAcknowledgementRetiresTheVersion) {
    setRecent(R"(["12_x", "13_y", "12_x"])");
    m_global.setEulaTime("12_x", "T1");
    m_global.setEulaLastAckTime("12_x", 1700000000);
    for (int n = 1; n <= 6; ++n) {
        m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("12_x", 7);
        EXPECT_EQ(1u, DWTestLog::countLogged("EULA '12_x' has been ACK'ed " + std::to_string(n) +
                                             " times."))
            << n;
    }
    EXPECT_EQ(R"({"ackCount":6,"lastAckTime":1700000000,"time":"T1"})", entry("12_x"));
    m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("12_x", 7);
    EXPECT_EQ(1u, DWTestLog::countLogged(
                      "Max ACK count (7) reached for '12_x', no longer sending to the CN."));
    // Emptied, not removed; both listings gone, the other version untouched.
    EXPECT_EQ("{}", entry("12_x"));
    EXPECT_EQ(std::vector<std::string>{"13_y"}, recent());
}

TEST_F(CLIGlobalDataEulaTest, CountingEdgeCases) {
    // Each row starts from its own stored entry and list and makes one call. With a count of 2 and
    // a maximum of 3 that call retires the version; where the list is missing or is not an array,
    // the entry is emptied all the same and the problem is only logged. A count or an entry of the
    // wrong kind starts again at 1.
    struct {
        const char* name;
        const char* storedEntry;  // JSON of the entry before, or null for none
        const char* recentList;   // JSON of recentEulaVersions, or null for none
        int64_t maximum;
        const char* entryAfter;
        std::vector<std::string> recentAfter;
        const char* logged;
    } cases[] = {
        {"maximum 1 retires at once",
         nullptr,
         R"(["5_a"])",
         1,
         "{}",
         {},
         "Max ACK count (1) reached for '5_a'"},
        {"a string count restarts at 1",
         R"({"ackCount":"3"})",
         R"(["5_a"])",
         7,
         R"({"ackCount":1})",
         {"5_a"},
         "EULA Ack count for eula '5_a' was a non-number JSON type! Will be reset to 1."},
        {"no list to leave",
         R"({"ackCount":2,"time":"t"})",
         nullptr,
         3,
         "{}",
         {},
         "Couldn't find recentEulaVersionList or wrong JSON type. Will not remove eula '5_a."},
        {"a list of the wrong kind",
         R"({"ackCount":2})",
         R"({"5_a":1})",
         3,
         "{}",
         {},
         "Couldn't find recentEulaVersionList or wrong JSON type."},
        {"a damaged entry starts afresh",
         R"("junk")",
         R"(["5_a"])",
         7,
         R"({"ackCount":1})",
         {"5_a"},
         "EULA '5_a' has been ACK'ed 1 times."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWTestLog::startCapture();
        // The rows share one global data object, so everything stored by the row before is removed
        // first. This also makes a null entry or list in the table mean that the key is really
        // missing.
        m_global.getData()->clear();
        if (c.storedEntry != nullptr) {
            DWJsonObject* versions = new DWJsonObject();
            versions->replace("5_a", DWJsonData::parse(c.storedEntry));
            m_global.getData()->replace("eulaVersions", versions);
        }
        if (c.recentList != nullptr) setRecent(c.recentList);
        m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("5_a", c.maximum);
        EXPECT_EQ(c.entryAfter, entry("5_a"));
        EXPECT_EQ(c.recentAfter, recent());
        EXPECT_EQ(1u, DWTestLog::countLogged(c.logged));
    }
}

// getEulaTime() and the lookup behind entry() leave the data untouched for an unknown version,
// while the setters create the entry on first use and overwrite a member set before.
TEST_F(CLIGlobalDataEulaTest, ReadersNeverCreateSettersDo) {
    EXPECT_EQ("", m_global.getEulaTime("9_z"));
    EXPECT_FALSE(m_global.contains(CLIGlobalData::eulaVersions));
    EXPECT_EQ("absent", entry("9_z"));

    m_global.setEulaTime("9_z", "2024-01-01");
    m_global.setEulaTime("9_z", "2024-02-02");
    m_global.setEulaAckCount("9_z", 4);
    m_global.setEulaLastAckTime("9_z", 1700000123);
    EXPECT_EQ("2024-02-02", m_global.getEulaTime("9_z"));
    EXPECT_EQ(R"({"ackCount":4,"lastAckTime":1700000123,"time":"2024-02-02"})", entry("9_z"));

    // A member of another kind under the version reads as absent and is replaced on creation.
    {
        DWAutoLock guard(m_global);
        // Replaces the version's object with a plain number, as a damaged state file could. The
        // lock is held while the inner object is reached and changed.
        m_global.getData()->getObject("eulaVersions")->replace("9_z", new DWJsonNumber(1));
    }
    EXPECT_EQ("absent", entry("9_z"));
    EXPECT_EQ("", m_global.getEulaTime("9_z"));
    {
        DWAutoLock guard(m_global);
        // Unlike findEulaVersionData(), this call creates what is missing, so it returns an object
        // where the lookup just reported none; the entry then reads as empty, not absent.
        EXPECT_NE(nullptr, m_global.getEulaVersionData("9_z"));
    }
    EXPECT_EQ("{}", entry("9_z"));
}

}  // namespace
