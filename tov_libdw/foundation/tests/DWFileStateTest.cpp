/*
 * Pins down the fixed set of file states: the name of each, the external state it is shown as and
 * the status value it maps to, if it has one. States are compared by address, so a lookup by name
 * must return the one shared object and not an equal copy. Names that match no state must fall
 * back to S_UNKNOWN with one log line.
 */
#include <gtest/gtest.h>

#include <string>

#include "DWControlPlaneProtocol.h"
#include "DWFileState.h"
#include "TestLog.h"

namespace {

using DWTestLog::bare;

using SV = DWControlPlaneProtocol::CliCnDlStat::StatusValue;

TEST(DWFileStateTest, StatesTheirExternalStatesAndStatusValues) {
    const struct {
        const DWFileState& state;
        const char* name;
        const char* external;
        // Null where the state has no status value; the check compares pointers, not texts.
        const SV* status;
    } cases[] = {
        {DWFileState::S_UNKNOWN, "UNKNOWN", "", nullptr},
        {DWFileState::S_SEARCHING, "SEARCHING", "", nullptr},
        {DWFileState::S_WAITING, "WAITING", "WAITING", nullptr},
        {DWFileState::S_DOWNLOADING, "DOWNLOADING", "DOWNLOADING", &SV::DOWNLOADING},
        {DWFileState::S_PAUSED, "PAUSED", "PAUSED", &SV::PAUSED},
        {DWFileState::S_COMPLETE, "COMPLETE", "COMPLETE", &SV::COMPLETE},
        {DWFileState::S_INSUFFICIENT_DISK_SPACE, "INSUFFICIENTDISKSPACE", "INSUFFICIENTDISKSPACE",
         nullptr},
        {DWFileState::S_DISCONNECTED, "DISCONNECTED", "DISCONNECTED", &SV::DISCONNECTED},
        {DWFileState::S_NOT_FOUND, "NOTFOUND", "NOTFOUND", nullptr},
        {DWFileState::S_MOVING, "MOVING", "MOVING", nullptr},
        {DWFileState::S_FORBIDDEN, "FORBIDDEN", "FORBIDDEN", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, c.state.getName());
        EXPECT_EQ(c.external, c.state.getExternalState().getName());
        EXPECT_EQ(c.status, c.state.getStatusValue());
        EXPECT_EQ(&c.state, &DWFileState::getInstance(c.name));
        EXPECT_EQ(&c.state.getExternalState(), DWExternalFileState::getMap().at(c.external));
    }
    // The table has a row for each of the 11 states, so a new state needs a new row. UNKNOWN and
    // SEARCHING share the external state with the empty name, which leaves 10 external ones.
    EXPECT_EQ(11u, DWFileState::getMap().size());
    EXPECT_EQ(10u, DWExternalFileState::getMap().size());
    EXPECT_EQ("COMPLETE", SV::COMPLETE.toString());
    EXPECT_EQ("DISCONNECTED", SV::DISCONNECTED.toString());
    EXPECT_EQ("DOWNLOADING", SV::DOWNLOADING.toString());
    EXPECT_EQ("PAUSED", SV::PAUSED.toString());
}

TEST(DWFileStateTest, UnknownNamesGiveUnknownAndAreLogged) {
    // Lookup is exact: another case or a space at either end makes a name unknown.
    const char* names[] = {"paused", "", " PAUSED", "PAUSED ", "NOSUCH"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Called again for each name, because the check below expects exactly one line per lookup.
        DWTestLog::captureAll();
        EXPECT_EQ(&DWFileState::S_UNKNOWN, &DWFileState::getInstance(name));
        const auto lines = DWTestLog::captured();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("DW_FILE_STATE", lines[0].channel);
        EXPECT_EQ(std::string("Could not find file state with name '") + name + "'",
                  bare(lines[0]));
    }
}

}  // namespace
