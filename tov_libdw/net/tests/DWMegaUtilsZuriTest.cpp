/*
 * Checks the parsing and validation of Zuri address texts,
 * "outer(type:address;natType:natAddress)", and of plain ip:port texts. The address tests share
 * one table: the first runs each row as written and in upper case, the second cuts the parsing
 * rows short at every length. The fixture turns on log capture before each test, because several
 * expectations are about the warnings written and not just the returned values.
 */
#include "DWMegaUtilsZuri.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include "TestLog.h"

namespace {

class DWMegaUtilsZuriTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
};

struct AddressCase {
    std::string text;
    bool parses;
    // Empty parts keep their bars, so an address without a NAT part ends in "||".
    std::string parts;  // outer|type|address|natType|natAddress when it parses
    bool valid;
    // Also true for every row that does not parse: an unreadable address counts as firewalled.
    bool firewalled;
};

const AddressCase S_CASES[] = {
    {"10.0.0.5:9422(lan:udp:10.0.0.5:9422;fullcone:udp:203.0.113.7:61000)", true,
     "10.0.0.5:9422|lan:udp|10.0.0.5:9422|fullcone:udp|203.0.113.7:61000", true, false},
    {"1.2.3.4:5(lan:udp:1.2.3.4:5)", true, "1.2.3.4:5|lan:udp|1.2.3.4:5||", true, false},
    {"1.2.3.4:5(lan:udp:1.2.3.4:5;tcpfwy:udp:9.9.9.9:1)", true, "1.2.3.4:5|lan:dwp|1.2.3.4:5||",
     true, false},
    {"x(lan:udp:1.2.3.4:5;tcpfwn:udp:9.9.9.9:1)", true, "x|lan:dwp|1.2.3.4:5||", true, false},
    {"1.2.3.4:5(lan:tcp:1.2.3.4:5)", true, "1.2.3.4:5|lan:tcp|1.2.3.4:5||", false, false},
    {"1.2.3.4:5(lan:udp:host.example:5)", true, "1.2.3.4:5|lan:udp|host.example:5||", false, false},
    {"1.2.3.4:5(lan:udp:1.2.3.4:5;fw:udp:9.9.9.9:1)", true,
     "1.2.3.4:5|lan:udp|1.2.3.4:5|fw:udp|9.9.9.9:1", true, true},
    {"(lan:dwp:1.2.3.4:5;rstrstat:udp:9.9.9.9:1)", true,
     "|lan:dwp|1.2.3.4:5|rstrstat:udp|9.9.9.9:1", true, false},
    {"(lan:udp:1.2.3.4:5;cone:udp:9.9.9.9:1)", true, "|lan:udp|1.2.3.4:5|cone:udp|9.9.9.9:1", false,
     false},
    {"(lan:udp:1.2.3.4:5;fullcone:udp:9.9.9.256:1)", true,
     "|lan:udp|1.2.3.4:5|fullcone:udp|9.9.9.256:1", false, false},
    {"(lan:udp:1.2.3.4)", true, "|lan:udp|1.2.3.4||", true, false},
    {"1.2.3.4:5", false, "", false, true},
    {"1.2.3.4:5(lan:udp:1.2.3.4:5", false, "", false, true},
    {"(lan)", false, "", false, true},
    {"(lan:udp:1.2.3.4:5;fw:udp:9.9.9.9:1", false, "", false, true},
    {"(lan:udp:1.2.3.4:5;fw)", false, "", false, true},
    {"", false, "", false, true},
};

std::string partsOf(const std::string& text, bool& parses) {
    // The "stale" start values show whether the parser really writes these outputs: a row with
    // nothing before "(" expects an empty outer, and a skipped assignment would leave "stale"
    // there.
    std::string outer = "stale", type = "stale", address, natType, natAddress;
    parses = DWMegaUtilsParseAddress(text, outer, type, address, natType, natAddress);
    return outer + "|" + type + "|" + address + "|" + natType + "|" + natAddress;
}

TEST_F(DWMegaUtilsZuriTest, AddressTable) {
    for (const AddressCase& c : S_CASES) {
        // Both spellings share one expected text, so the parser has to ignore case and return
        // lower-case parts.
        for (const std::string& text : {c.text, boost::algorithm::to_upper_copy(c.text)}) {
            SCOPED_TRACE(text);
            bool parses = false;
            const std::string parts = partsOf(text, parses);
            EXPECT_EQ(c.parses, parses);
            // Failing rows hold "" as parts, which partsOf can never return, as it adds four bars
            // even to empty outputs.
            if (c.parses) {
                EXPECT_EQ(c.parts, parts);
            }
            EXPECT_EQ(c.valid, DWMegaUtilsIsValidAddress(text));
            EXPECT_EQ(c.firewalled, DWMegaUtilsIsFirewalled(text));
        }
    }
    // Asks for at least one line, not a count, since the capture spans the whole table.
    EXPECT_FALSE(DWTestLog::capturedWith("Invalid IP 'host.example'").empty());
}

// An address cut anywhere before its closing ')' must not parse: the parts are never taken
// from beyond the end of the text.
TEST_F(DWMegaUtilsZuriTest, EveryCutOfEveryCase) {
    for (const AddressCase& c : S_CASES) {
        if (!c.parses) continue;
        for (size_t cut = 0; cut < c.text.size(); ++cut) {
            SCOPED_TRACE(c.text.substr(0, cut));
            bool parses = true;
            partsOf(c.text.substr(0, cut), parses);
            EXPECT_FALSE(parses);
            EXPECT_FALSE(DWMegaUtilsIsValidAddress(c.text.substr(0, cut)));
            EXPECT_TRUE(DWMegaUtilsIsFirewalled(c.text.substr(0, cut)));
        }
    }
}

TEST_F(DWMegaUtilsZuriTest, IpPort) {
    struct {
        const char* text;
        bool valid;
        // An empty text means that the channel must stay silent.
        const char* warning;
    } cases[] = {
        {"10.0.0.1:80", true, ""},
        {"10.0.0.1", true, ""},
        {"0.0.0.0:0", true, ""},
        {"255.255.255.255:65535", true, ""},
        {"010.0.0.1:80", false, "Invalid IP '010.0.0.1'"},
        {"10.0.0.256:80", false, "Invalid IP '10.0.0.256'"},
        {"10.0.0:80", false, "Invalid IP '10.0.0'"},
        {"10.0.0.1.2:80", false, "Invalid IP '10.0.0.1.2'"},
        {"localhost:80", false, "Invalid IP 'localhost'"},
        {"10.0.0.1:70000", false, "Invalid IP ''"},
        {"", false, "Invalid IP ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Counts below are per row, so earlier lines must be gone first: the last two rows each
        // expect "Invalid IP ''" exactly once.
        DWTestLog::takenText();
        EXPECT_EQ(c.valid, DWMegaUtilsIsValidIpPort(c.text));
        if (*c.warning) {
            EXPECT_EQ(1u, DWTestLog::capturedWith(c.warning, DWLogCh::DW_MEGA_UTILS).size());
        } else {
            EXPECT_TRUE(DWTestLog::capturedOn(DWLogCh::DW_MEGA_UTILS).empty());
        }
    }
    DWTestLog::takenText();
    DWMegaUtilsIsValidIpPort("10.0.0.1:70000");
    const auto lines = DWTestLog::captured();
    // ASSERT and not EXPECT, as the next lines index both entries.
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].message.find("Invalid hostport: 10.0.0.1:70000"));
    EXPECT_NE(std::string::npos, lines[1].message.find("Invalid IP ''"));
}

}  // namespace
