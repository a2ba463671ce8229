/*
 * Checks how CLIFirewallManager registers the peer port for TCP and port 5000 for UDP, removes its
 * earlier entries by name, counts failed additions and reports failures in the log. The first test
 * runs against CLIRecordingFirewall, the others against FailingFirewall, whose faults and entries
 * live in a State owned by the fixture. The manager opens the port list and then lists, removes
 * and adds through it; those calls work on the same State, so a test sets faults before setPorts
 * and reads the entries afterwards. The log is captured from SetUp on, and expected messages are
 * matched by text.
 */
#include "CLIFirewallManager.h"

#include <gtest/gtest.h>

#include <utility>

#include "TestLog.h"

namespace {

// Has to equal the name the manager gives its entries: the tests expect it on new entries and use
// it as the prefix that marks old ones.
const std::string NAME = "Zorvan Skyloom Interface";

// A firewall whose steps fail where a test says; it keeps entries like the recording form.
class FailingFirewall : public CLIFirewall {
public:
    using ListResult = CLIFirewallOpenPorts::ListResult;
    // Kept outside the firewall because the manager takes ownership of that object; a test can
    // still change faults and inspect entries between calls.
    struct State {
        Failure openFailure = Failure::NONE;
        ListResult listResult = ListResult::OK;
        // The manager adds with protocols 6 (TCP) and 17 (UDP), so 0 refuses neither.
        int refuseProtocol = 0;  // additions of this protocol fail
        CLIFirewallOpenPorts::AddResult refusal = CLIFirewallOpenPorts::AddResult::REFUSED;
        std::vector<CLIFirewallPort> entries;
        int opened = 0;
    };

    explicit FailingFirewall(State& state) : m_state(state) {}
    std::unique_ptr<CLIFirewallOpenPorts> openPorts(Failure& failure) override {
        // Any failure but NONE yields a null list, so the manager never gets to list, add or
        // remove.
        failure = m_state.openFailure;
        if (failure != Failure::NONE) return nullptr;
        ++m_state.opened;
        return std::make_unique<Ports>(m_state);
    }

private:
    class Ports : public CLIFirewallOpenPorts {
    public:
        explicit Ports(State& state) : m_state(state) {}
        ListResult list(std::vector<CLIFirewallPort>& out) override {
            // On a failed listing the output is left untouched, as no entry could be read.
            if (m_state.listResult == ListResult::OK) out = m_state.entries;
            return m_state.listResult;
        }
        AddResult add(const CLIFirewallPort& entry) override {
            // The refusal is returned as it stands and nothing is stored, so a test that wants a
            // failure must set it to something other than ADDED.
            if (entry.protocol == m_state.refuseProtocol) return m_state.refusal;
            m_state.entries.push_back(entry);
            return AddResult::ADDED;
        }
        bool remove(int port, int protocol) override {
            auto& v = m_state.entries;
            // An entry with protocol 0 is treated as TCP, so remove(4003, 6) also takes out {4003,
            // 0}. Only the first match goes, and the return follows at once because erase
            // invalidates the iterator.
            for (auto it = v.begin(); it != v.end(); ++it)
                if (it->port == port && (it->protocol ? it->protocol : 6) == protocol) {
                    v.erase(it);
                    return true;
                }
            return false;
        }

    private:
        State& m_state;
    };
    State& m_state;
};

// Keeps the stored order and any duplicates, so comparing the result also checks the order of
// additions and that nothing was added twice.
std::vector<std::pair<int, int>> portsOf(const std::vector<CLIFirewallPort>& entries) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : entries) out.emplace_back(e.port, e.protocol);
    return out;
}

class CLIFirewallManagerTest : public ::testing::Test {
protected:
    void SetUp() override { DWTestLog::captureAll(); }
    void TearDown() override {
        // The filter is global to the log, so it is put back for whatever test runs next.
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        DWTestLog::clearCaptured();
    }
    // The firewall refers to the fixture's state, so a manager made here must not outlive the
    // test. The admin flag is captured by value, as the function is called after this one has
    // returned.
    CLIFirewallManager failing(bool admin = true) {
        return CLIFirewallManager(std::make_unique<FailingFirewall>(state),
                                  [admin] { return admin; });
    }
    FailingFirewall::State state;
};

TEST_F(CLIFirewallManagerTest, RecordsBothPortsAndRemovesItsOldEntriesByPrefix) {
    auto firewall = std::make_unique<CLIRecordingFirewall>();
    // Taken before the move; it stays valid while the manager, which then owns the firewall, is
    // alive.
    CLIRecordingFirewall* recording = firewall.get();
    // Four cases: 4000 starts with NAME and goes; 4001 has a name shorter than NAME, so it stays;
    // 4002 has no name and is skipped; 4003 matches exactly and goes, although its protocol is 0.
    recording->entries() = {{NAME + " old", true, 4000, 6},
                            {"Zorvan Skyloom", true, 4001, 6},
                            {"", false, 4002, 17},
                            {NAME, true, 4003, 0}};
    CLIFirewallManager manager(std::move(firewall), [] { return false; });
    EXPECT_FALSE(manager.isFinished());
    manager.setPorts(6881);
    EXPECT_TRUE(manager.isFinished());
    // The surviving entries keep their places, followed by the new TCP entry and then the UDP one,
    // which is why the names are checked at positions 2 and 3.
    std::vector<std::pair<int, int>> expected{{4001, 6}, {4002, 17}, {6881, 6}, {5000, 17}};
    EXPECT_EQ(expected, portsOf(recording->entries()));
    EXPECT_EQ(NAME, recording->entries()[2].name);
    EXPECT_EQ(NAME, recording->entries()[3].name);
    EXPECT_EQ(1u, DWTestLog::countText("Couldn't get name for port, skipping."));
    EXPECT_EQ(1u, DWTestLog::countText("Skipping port with non-matching name."));
    EXPECT_EQ(1u, DWTestLog::countText("Removed port #4000 from firewall rules."));
    EXPECT_EQ(1u, DWTestLog::countText("Removed port #4003 from firewall rules."));
    EXPECT_EQ(1u, DWTestLog::countText("Added port #6881 to firewall"));

    // Closing the peer port clears both; reopening registers both again.
    manager.clearPorts();
    EXPECT_FALSE(manager.isFinished());
    expected = {{4001, 6}, {4002, 17}};
    EXPECT_EQ(expected, portsOf(recording->entries()));
    manager.setPorts(6999);
    EXPECT_TRUE(manager.isFinished());
    expected = {{4001, 6}, {4002, 17}, {6999, 6}, {5000, 17}};
    EXPECT_EQ(expected, portsOf(recording->entries()));
}

TEST_F(CLIFirewallManagerTest, ThreeFailuresOnUdpGiveUpAndAPartialSuccessIsUndoneNextTime) {
    // TCP is added before UDP, so each try stores 6881 and then fails on 5000. The next try
    // removes that leftover by its name before adding again, which keeps it single.
    state.refuseProtocol = 17;
    CLIFirewallManager manager = failing();
    for (int i = 1; i <= 2; ++i) {
        manager.setPorts(6881);
        EXPECT_FALSE(manager.isFinished()) << i;
        EXPECT_EQ(i, manager.getFailureCount());
        // The TCP entry of the failed try is there, and only once.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{6881, 6}}), portsOf(state.entries));
    }
    EXPECT_FALSE(DWTestLog::loggedText("giving up"));
    manager.setPorts(6881);
    // Finished here means given up after the third failure, not that both ports are registered.
    EXPECT_TRUE(manager.isFinished());
    EXPECT_EQ(1u,
              DWTestLog::countText("Max firewall rule add failures (3), giving up on firewall"));
    EXPECT_EQ(3u, DWTestLog::countText("Unable to add port #5000 to firewall, aborting."));

    // A success resets the count; clearPorts does too.
    manager.clearPorts();
    EXPECT_EQ(0, manager.getFailureCount());
    EXPECT_FALSE(manager.isFinished());
    state.refuseProtocol = 0;
    manager.setPorts(6881);
    EXPECT_TRUE(manager.isFinished());
    EXPECT_EQ(0, manager.getFailureCount());
}

TEST_F(CLIFirewallManagerTest, FailureLinesAndTheAdminOnlyOnes) {
    using Failure = CLIFirewall::Failure;
    using Add = CLIFirewallOpenPorts::AddResult;
    using List = CLIFirewallOpenPorts::ListResult;
    struct Case {
        Failure open;
        List list;
        Add refusal;
        std::string line;    // written for an administrator only
        std::string always;  // written for every user
    };
    // Each row sets one fault; ADDED in the refusal column means that no addition is refused. An
    // empty text is not checked.
    const Case cases[] = {
        {Failure::NO_FIREWALL, List::OK, Add::ADDED, "",
         "Windows Firewall not available; cannot update."},
        {Failure::NO_POLICY, List::OK, Add::ADDED, "Unable to get local policy, aborting.",
         "Couldn't get firewall port list, not settings ports."},
        {Failure::NO_PROFILE, List::OK, Add::ADDED, "Unable to get policy, aborting.", ""},
        {Failure::NO_OPEN_PORTS, List::OK, Add::ADDED,
         "Unable to get the list of open ports, aborting.", ""},
        {Failure::NONE, List::OK, Add::NO_OBJECT, "Unable to create new open port, aborting.", ""},
        {Failure::NONE, List::OK, Add::PORT_REFUSED, "Unable to put_Port, aborting", ""},
        {Failure::NONE, List::OK, Add::PROTOCOL_REFUSED, "Unable to put_Protocol", ""},
        {Failure::NONE, List::OK, Add::NAME_REFUSED, "Unable to put_Name", ""},
        {Failure::NONE, List::ACCESS_DENIED, Add::ADDED,
         "Failure enumerating ports: ", "No permissions to enumerate open port list."},
        {Failure::NONE, List::OUT_OF_MEMORY, Add::ADDED, "", "Not enough memory to enumerate"},
        {Failure::NONE, List::BAD_POINTER, Add::ADDED, "", "we passed in a bad pointer."},
        {Failure::NONE, List::FAILED, Add::ADDED, "", "failed for some exceptional reason: "},
    };
    for (const Case& c : cases) {
        for (bool admin : {false, true}) {
            SCOPED_TRACE(c.line + c.always + (admin ? " (admin)" : ""));
            // Every run starts from default state, so no fault or entry carries over from the
            // previous one.
            state = {};
            state.openFailure = c.open;
            state.listResult = c.list;
            // Refusing UDP only lets the TCP addition through first, so the refusal is met on the
            // second port.
            state.refuseProtocol = c.refusal == Add::ADDED ? 0 : 17;
            state.refusal = c.refusal;
            // An entry the manager would normally remove; finding it still in front shows that the
            // listing failure stopped the removal.
            state.entries = {{NAME, true, 4000, 6}};
            // The text search covers everything captured, so a line from an earlier run would
            // otherwise satisfy or spoil this one.
            DWTestLog::clearCaptured();
            CLIFirewallManager manager = failing(admin);
            manager.setPorts(6881);
            if (!c.line.empty()) {
                // Checks both directions: the line must appear for an administrator and must be
                // absent for other users.
                EXPECT_EQ(admin, DWTestLog::loggedText(c.line));
            }
            if (!c.always.empty()) {
                EXPECT_TRUE(DWTestLog::loggedText(c.always));
            }
            // No firewall: nothing changed and it tries again later.
            if (c.open != Failure::NONE) {
                EXPECT_FALSE(manager.isFinished());
                // Failing to open the port list is not counted towards the three failed additions
                // after which the manager gives up.
                EXPECT_EQ(0, manager.getFailureCount());
            }
            // A failed listing examines no entry, so the old one stays.
            if (c.list != List::OK) {
                EXPECT_EQ(4000, state.entries.front().port);
            }
        }
    }
}

}  // namespace
