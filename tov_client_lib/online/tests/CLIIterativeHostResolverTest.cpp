// The STUN host resolver's rounds over a resolver the test controls: literal addresses in one
// pass, names resolved pass after pass up to the bound, a repeated configuration ignored, an
// emptied list clearing the set.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CLIIterativeHostResolver.h"
#include "DWClock.h"
#include "DWNet.h"
#include "TestLog.h"

namespace {

// Per name, the addresses each call answers, in turn (the last repeats); counts the calls.
std::map<std::string, std::vector<std::vector<std::string>>> s_answers;
std::map<std::string, int> s_calls;

void fakeResolve(const std::string& name, std::vector<uint32_t>* results) {
    results->clear();
    const uint32_t literal = DWNetStringToIp(name);
    if (literal != 0 && DWNetIpToString(literal) == name) {
        results->push_back(literal);
        return;
    }
    const auto it = s_answers.find(name);
    if (it == s_answers.end() || it->second.empty()) return;
    const int call = s_calls[name]++;
    const auto& answer = it->second[std::min<size_t>(call, it->second.size() - 1)];
    for (const std::string& a : answer) results->push_back(DWNetStringToIp(a));
}

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWTestLog::captureAll();
        DWTestLog::clearCaptured();
        s_answers.clear();
        s_calls.clear();
    }
    DWManualClock clock;
};

TEST_F(ResolverTest, LiteralAddressesTakeOnePass) {
    CLIIterativeHostResolver resolver(clock.clock(), fakeResolve);
    const CLIIterativeHostResolver::Set hosts = {"10.0.0.1:3478", "10.0.0.2:3479"};
    EXPECT_TRUE(resolver.updateConfig(hosts, 30, 5, 16));
    EXPECT_EQ(hosts, resolver.getResolved());
    EXPECT_TRUE(resolver.getToResolve().empty());
    EXPECT_EQ(1u, DWTestLog::countLogged("Attempt 0, source host '10.0.0.1:3478'"));
    EXPECT_EQ(0u, DWTestLog::countLogged("Attempt 1,"));
    EXPECT_TRUE(
        DWTestLog::loggedText("Got enough hosts (wanted 16), or all hosts were already IPs."));
    EXPECT_FALSE(resolver.isRoundDue());
    // The same configuration again changes nothing.
    EXPECT_FALSE(resolver.updateConfig(hosts, 30, 5, 16));
    EXPECT_EQ(hosts, resolver.getResolved());
}

// Two names of three addresses each: six passes, six addresses, the next round after the period;
// a name that never resolves stays to be retried.
TEST_F(ResolverTest, NamesAreResolvedPassAfterPassAndRoundAfterRound) {
    s_answers["a.test"] = {{"10.1.0.1", "10.1.0.2", "10.1.0.3"}};
    s_answers["b.test"] = {{"10.2.0.1"}, {"10.2.0.2", "10.2.0.3"}};
    CLIIterativeHostResolver resolver(clock.clock(), fakeResolve);
    EXPECT_TRUE(resolver.updateConfig({"a.test:3478", "b.test:3478", "gone.test:1"}, 30, 5, 16));
    EXPECT_EQ(6, s_calls["a.test"]);
    EXPECT_EQ(6u, resolver.size());
    EXPECT_EQ(1u, resolver.getResolved().count("10.2.0.3:3478"));
    EXPECT_EQ(3u, resolver.getToResolve().size());
    EXPECT_TRUE(DWTestLog::loggedText(
        "Still not enough hosts (want 16).  Next round of resolutions in 30 sec."));
    EXPECT_FALSE(resolver.isRoundDue());
    clock.advance(30'000'001);
    EXPECT_TRUE(resolver.isRoundDue());
    EXPECT_FALSE(resolver.resolve());  // nothing new
    EXPECT_EQ(12, s_calls["a.test"]);

    // Enough wanted: the round stops as soon as they are known.
    s_calls.clear();
    EXPECT_TRUE(resolver.updateConfig({"a.test:3478"}, 30, 5, 2));
    EXPECT_EQ(1, s_calls["a.test"]);
    EXPECT_EQ(3u, resolver.size());
    EXPECT_FALSE(resolver.isRoundDue());

    // An emptied list clears the set, and that is a change to publish.
    EXPECT_TRUE(resolver.updateConfig({}, 30, 5, 2));
    EXPECT_EQ(0u, resolver.size());
}

TEST_F(ResolverTest, NothingResolvesWarns) {
    CLIIterativeHostResolver resolver(clock.clock(), fakeResolve);
    EXPECT_FALSE(resolver.updateConfig({"gone.test:1", "bad entry"}, 30, 1, 16));
    EXPECT_TRUE(DWTestLog::loggedText("Currently have no resolved hosts after resolve attempt."));
    EXPECT_EQ(2u, resolver.getToResolve().size());
}

// The library's own lookup: a dotted address is itself, a name from the hosts file resolves, an
// invalid name gives nothing.
TEST(DWNetDnsResolveNameToIpListTest, LiteralsNamesAndFailures) {
    std::vector<uint32_t> ips;
    DWNetDnsResolveNameToIpList("10.9.8.7", &ips);
    ASSERT_EQ(1u, ips.size());
    EXPECT_EQ("10.9.8.7", DWNetIpToString(ips[0]));
    DWNetDnsResolveNameToIpList("localhost", &ips);
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ("127.0.0.1", DWNetIpToString(ips[0]));
    DWNetDnsResolveNameToIpList("name.invalid", &ips);
    EXPECT_TRUE(ips.empty());
}

}  // namespace
