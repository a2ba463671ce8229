/*
 * Checks how filter texts become tokens, how the tokens decide which severities pass on each
 * channel, and how a filter is changed, purged of expired tokens and read from several threads.
 * The tests work on the process-wide DWLog::s_channelConfig and observe it through the severity
 * masks, the filter's own text and the log lines collected in m_lines. The filter also governs the
 * messages about filter changes, so a test that expects such a message needs a filter that lets
 * DW_LOGGER through at that moment, and usually clears m_lines just before the step it examines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DW.h"
#include "DWStrUtils.h"
#include "DWTime.h"
#include "TestLog.h"

namespace {

class FilterTest : public DWTestLog::MemoryLogTest {
protected:
    // The configuration is static and outlives a test, so the default filter is set again before
    // each one. Otherwise a test would start with whatever filter the previous one left behind.
    void SetUp() override {
        DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
        MemoryLogTest::SetUp();
    }
    // The enabled severities of a channel as a text such as "TIWE" ('.' for off).
    static std::string enabled(const DWLog::Channel& channel) {
        std::string out;
        // Each position belongs to one severity in the order of Severity::all(), and an enabled
        // one shows the first letter of its name. "..WE" thus means that warnings and errors pass
        // while trace and info do not.
        for (const DWLog::Severity* s : DWLog::Severity::all())
            out += DWLog::isEnabled(channel, *s) ? s->toString()[0] : '.';
        return out;
    }
    // Whole seconds, the unit in which the tests below give token expiries.
    static int64_t now() { return DWTime::getEpochTimeUsec() / 1000000; }
};

TEST_F(FilterTest, DefaultFilter) {
    EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "KEY_EVENTS,* ; *,WARN+");
    EXPECT_EQ(DWLog::S_DEFAULT_FILTER.toString(), "KEY_EVENTS,* ; *,WARN+");
    EXPECT_EQ(DWLog::S_INFO_FILTER.toString(), "*,INFO+");
    EXPECT_EQ(DWLog::S_WARN_FILTER.toString(), "*,WARN+");
    EXPECT_EQ(DWLog::S_ALL_ON_FILTER.toString(), "*,*");
    EXPECT_EQ(DWLog::S_ALL_OFF_FILTER.toString(), "-*,*");
    EXPECT_EQ(enabled(DWLogCh::KEY_EVENTS), "TIWE");
    for (const DWLog::Channel* c : DWLog::Channel::all())
        if (c != &DWLogCh::KEY_EVENTS) {
            // This includes DW_LOGGER, whose Info lines are therefore off by default and have to
            // be switched on by the tests that look for them.
            ASSERT_EQ(enabled(*c), "..WE") << c->toString();
        }
}

TEST_F(FilterTest, FilterStringsSetTheMasks) {
    // Names may be in either case, and a meta channel name applies to the channels it groups. A
    // severity without postfix means it and above, as + does; - means it and below, = that one
    // alone. A leading minus switches off. Tokens work from left to right: "*,TRACE+" turns on
    // TIWE everywhere, then "-CLI_DOWNLOAD,TRACE=" takes T from DW_PROXY_CONNECTOR, leaving .IWE,
    // while CLI_SCHEDULER keeps TIWE.
    struct {
        const char* filter;
        const DWLog::Channel* channel;
        const char* expected;
    } cases[] = {
        {"cli_brain,info", &DWLogCh::CLI_BRAIN, ".IWE"},
        {"cli_brain,info", &DWLogCh::DW, "...."},
        {"CLI_BRAIN,INFO+", &DWLogCh::CLI_BRAIN, ".IWE"},
        {"*,TRACE+ ; -CLI_DOWNLOAD,TRACE=", &DWLogCh::DW_PROXY_CONNECTOR, ".IWE"},
        {"*,TRACE+ ; -CLI_DOWNLOAD,TRACE=", &DWLogCh::CLI_SCHEDULER, "TIWE"},
        {"-*,*", &DWLogCh::KEY_EVENTS, "...."},
        {"*,WARN-", &DWLogCh::DW, "TIW."},
        {"*,TRACE-", &DWLogCh::DW, "T..."},
        {"*,ERROR+", &DWLogCh::DW, "...E"},
        {"*,info=", &DWLogCh::DW, ".I.."},
        {"+*,INFO", &DWLogCh::DW, ".IWE"},
        {"- KEY_EVENTS,INFO ; *,*", &DWLogCh::KEY_EVENTS, "TIWE"},  // later tokens win
        {"*,* ; - KEY_EVENTS,INFO", &DWLogCh::KEY_EVENTS, "T..."},
        {"KEY_EVENTS,,INFO", &DWLogCh::KEY_EVENTS, ".IWE"},  // empty parts are dropped
        {"mega,warn =", &DWLogCh::DW_KEEP_ALIVE_PORT, "..W."},
        {"CLI_SCHEDULERS,*;;", &DWLogCh::CLI_SCHEDULER_SIMPLE, "TIWE"},
        {" ; dw , error ; ", &DWLogCh::DW, "...E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " on " + c.channel->toString());
        // Each call replaces the previous filter completely, so a row does not inherit bits from
        // the one before.
        EXPECT_TRUE(DWLog::s_channelConfig.setFilterFromString(c.filter));
        EXPECT_EQ(enabled(*c.channel), c.expected);
    }
    DWLog::s_channelConfig.setFilterFromString("cli_brain,info");
    // The stored text is the normalized form, in upper case and with the postfix written out, not
    // the text that was passed in.
    EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "CLI_BRAIN,INFO+");
}

TEST_F(FilterTest, BadTokensAreSkippedWithTheirMessage) {
    DWLog::s_channelConfig.setFilterFromString("DW_LOGGER,*");  // let the Info lines through
    // Each text ends with the valid token DW,WARN, so the call succeeds although the token before
    // it is skipped. Messages quote a token in upper case, which is why soon appears as SOON. The
    // number with twenty nines does not fit 64 bits and counts as bad format, while 1000 is a
    // valid time in seconds, but long past.
    struct {
        const char* filter;
        const char* message;
    } cases[] = {
        {"KEY_EVENTS ; DW,WARN", "Filter token 'KEY_EVENTS' has an incorrect format, skipping it."},
        {"KEY_EVENTS,INFO,1,2 ; DW,WARN",
         "Filter token 'KEY_EVENTS,INFO,1,2' has an incorrect format, skipping it."},
        {"KEY_EVENTS,INFO,soon ; DW,WARN",
         "Filter token 'KEY_EVENTS,INFO,SOON' has an incorrect format, skipping it."},
        {"KEY_EVENTS,INFO,99999999999999999999 ; DW,WARN", "has an incorrect format, skipping it."},
        {"KEY_EVENTS,INFO,1000 ; DW,WARN",
         "Temporary filter token 'KEY_EVENTS,INFO,1000' had expired already, skipping it."},
        {"*,*+ ; DW,WARN",
         "Illegal filter string, part '*,*+' contains illegal combination of '*' and postfix, "
         "skipping it."},
        {"NO_SUCH,INFO ; DW,WARN",
         "Channel 'NO_SUCH' is not a valid channel or meta channel name, skipping 'NO_SUCH,INFO'."},
        {"DW,LOUD ; DW,WARN", "Severity 'LOUD' is not a valid severity name, skipping 'DW,LOUD'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // The previous row left DW,WARN+ as the filter, which silences DW_LOGGER, so it has to be
        // switched on again. The messages about the new text still get out, because they are
        // logged while this filter is in force.
        DWLog::s_channelConfig.setFilterFromString("DW_LOGGER,*");
        m_lines.clear();
        EXPECT_TRUE(DWLog::s_channelConfig.setFilterFromString(c.filter));
        EXPECT_NE(m_lines.find(c.message), std::string::npos) << m_lines;
        EXPECT_NE(m_lines.find(std::string("Changing log filter to [") + c.filter +
                               "]: not all tokens were parsed successfully."),
                  std::string::npos)
            << m_lines;
        EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "DW,WARN+");
    }
    DWLog::FilterTokens tokens;
    // When no token can be used, parseString returns false and leaves the list empty.
    EXPECT_FALSE(tokens.parseString("*,*+"));
    EXPECT_TRUE(tokens.empty());
}

TEST_F(FilterTest, UnusableTextLeavesTheFilterUnchanged) {
    DWLog::s_channelConfig.setFilterFromString("DW,INFO");
    // Each text is tried twice. First DW_LOGGER is off, and the return value and the unchanged
    // filter are checked. Then a filter with DW_LOGGER,WARN is set so that the warning can be
    // seen. The last line of the loop restores the first filter for the next text.
    for (const char* text : {"   ", ";;", " ; ;", "junk"}) {
        SCOPED_TRACE(text);
        m_lines.clear();
        EXPECT_FALSE(DWLog::s_channelConfig.setFilterFromString(text));
        EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "DW,INFO+");
        DWLog::s_channelConfig.setFilterFromString("DW,INFO ; DW_LOGGER,WARN");
        m_lines.clear();
        EXPECT_FALSE(DWLog::s_channelConfig.setFilterFromString(text));
        EXPECT_NE(m_lines.find(std::string("Could not change filter string to [") + text +
                               "]: could not parse any token!"),
                  std::string::npos)
            << m_lines;
        DWLog::s_channelConfig.setFilterFromString("DW,INFO");
    }
    // The message is let out by this old filter; under the default filter that replaces it, Info
    // of DW_LOGGER is off.
    DWLog::s_channelConfig.setFilterFromString("DW_LOGGER,*");
    m_lines.clear();
    EXPECT_TRUE(DWLog::s_channelConfig.setFilterFromString(""));
    EXPECT_NE(
        m_lines.find("Attempt to set filter string to an empty string, setting default filter."),
        std::string::npos);
    EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "KEY_EVENTS,* ; *,WARN+");
}

TEST_F(FilterTest, FilterLine) {
    DWLog::s_channelConfig.setFilterFromString("KEY_EVENTS,* ; *,WARN+ ; DW_LOGGER,INFO");
    // The line number between the parentheses is not fixed, so the text before and after it is
    // searched for separately. DW_LOGGER's Info was off before this call, so the line also shows
    // that it is logged under the new filter.
    EXPECT_NE(m_lines.find("[info] DWLogConfig.cpp:DWLog::ChannelConfig::logLogFilter("),
              std::string::npos)
        << m_lines;
    EXPECT_NE(m_lines.find("): Log filter set to [KEY_EVENTS,* ; *,WARN+ ; DW_LOGGER,INFO+].\n"),
              std::string::npos)
        << m_lines;
    m_lines.clear();
    DWLog::s_channelConfig.setFilterTokens(DWLog::S_DEFAULT_FILTER);
    EXPECT_EQ(m_lines, "");  // Info of DW_LOGGER is off under the default filter
}

TEST_F(FilterTest, TokenTexts) {
    int64_t e = now() + 3600;
    // The flag true puts the minus in front of the text, and the expiry follows as a third part
    // after the severity.
    DWLog::MetaChannelFilterToken mega(*DWLog::MetaChannel::getByName("MEGA"), true, &DWLog::ERROR,
                                       DWLog::FilterToken::S_MODE_EXACT, e);
    EXPECT_EQ(mega.toString(), "-MEGA,ERROR=," + DWInt64ToString(e));
    DWLog::ChannelFilterToken dw(DWLogCh::DW, false, &DWLog::TRACE,
                                 DWLog::FilterToken::S_MODE_AND_BELOW);
    EXPECT_EQ(dw.toString(), "DW,TRACE-");
    EXPECT_FALSE(dw.isExpired());
    // The expiry second itself already counts as expired, the second before it does not.
    EXPECT_TRUE(mega.isExpired(e));
    EXPECT_FALSE(mega.isExpired(e - 1));
    std::unique_ptr<DWLog::FilterToken> copy(mega.clone());
    EXPECT_TRUE(copy->equals(mega));
    EXPECT_FALSE(copy->equals(dw));
    DWLog::AllChannelsFilterToken all(true, nullptr, DWLog::FilterToken::S_MODE_AND_ABOVE);
    DWLog::ChannelFilterToken keyEvents(DWLogCh::KEY_EVENTS, true, nullptr,
                                        DWLog::FilterToken::S_MODE_AND_ABOVE);
    EXPECT_FALSE(all.equals(keyEvents));  // same fields, different kind
    std::vector<const DWLog::Channel*> channels;
    all.fillChannels(channels);
    // The number of existing channels; a new channel needs a new count here.
    EXPECT_EQ(channels.size(), 121u);

    DWLog::FilterTokens list;
    ASSERT_TRUE(list.parseString("dw,info ; -mega,error=," + DWInt64ToString(e)));
    EXPECT_EQ(list.toString(), "DW,INFO+ ; -MEGA,ERROR=," + DWInt64ToString(e));
    DWLog::FilterTokens copied = list;
    // Assigning a list to itself must keep its tokens, which the next line checks.
    copied = copied;
    EXPECT_EQ(copied.toString(), list.toString());
    EXPECT_NE(copied.tokens()[0], list.tokens()[0]);  // clones, not shared tokens
    copied = DWLog::S_ALL_ON_FILTER;
    EXPECT_EQ(copied.toString(), "*,*");
}

TEST_F(FilterTest, AddRemoveAndPurge) {
    DWLog::s_channelConfig.setFilterFromString("DW_LOGGER,*");
    // Added tokens come after the present ones and so take precedence: DW, which DW_LOGGER,*
    // leaves off, is turned on. Removing them computes the masks again from the tokens that
    // remain.
    DWLog::s_channelConfig.addFilterTokens(DWLog::S_ALL_ON_FILTER);
    EXPECT_EQ(enabled(DWLogCh::DW), "TIWE");
    DWLog::s_channelConfig.removeFilterTokens(DWLog::S_ALL_ON_FILTER);
    EXPECT_EQ(enabled(DWLogCh::DW), "....");
    m_lines.clear();
    DWLog::s_channelConfig.removeFilterTokens(DWLog::S_INFO_FILTER);  // not active: only logged
    EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "DW_LOGGER,*");
    EXPECT_NE(m_lines.find("Log filter set to [DW_LOGGER,*]."), std::string::npos) << m_lines;

    // An expiry equal to now is accepted and purged at once; a later one stays. The parse reads
    // the clock itself, so the step is repeated until it ran within the second that t names.
    int64_t t = 0;
    bool set = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        t = now();
        set = DWLog::s_channelConfig.setFilterFromString("DW_LOGGER,* ; DW,INFO," +
                                                         DWInt64ToString(t) + " ; CLI_BRAIN,*," +
                                                         DWInt64ToString(t + 3600));
        if (now() == t) break;
    }
    ASSERT_TRUE(set);
    // The token for DW has reached its expiry, yet it still takes effect: expiry by itself changes
    // no mask, the purge does.
    EXPECT_EQ(enabled(DWLogCh::DW), ".IWE");
    m_lines.clear();
    DWLog::s_channelConfig.purgeExpiredTokens();
    EXPECT_NE(
        m_lines.find("Expired log filter token [DW,INFO+," + DWInt64ToString(t) + "] removed."),
        std::string::npos)
        << m_lines;
    EXPECT_EQ(enabled(DWLogCh::DW), "....");
    EXPECT_EQ(enabled(DWLogCh::CLI_BRAIN), "TIWE");
    m_lines.clear();
    DWLog::s_channelConfig.purgeExpiredTokens();  // nothing expired: nothing logged
    EXPECT_EQ(m_lines, "");

    // When the last token expires the default filter returns.
    DWLog::FilterTokens temporary(std::make_unique<DWLog::ChannelFilterToken>(
        DWLogCh::DW, false, nullptr, DWLog::FilterToken::S_MODE_AND_ABOVE, t));
    // Its expiry t has been reached, so the purge takes away the sole token. Without the return to
    // the default filter DW would then read "....", not "..WE".
    DWLog::s_channelConfig.setFilterTokens(temporary);
    DWLog::s_channelConfig.purgeExpiredTokens();
    EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "KEY_EVENTS,* ; *,WARN+");
    EXPECT_EQ(enabled(DWLogCh::DW), "..WE");

    DWLog::s_channelConfig.setFilter(
        std::make_unique<DWLog::AllChannelsFilterToken>(false, &DWLog::INFO, 1));
    EXPECT_EQ(DWLog::s_channelConfig.getFilterString(), "*,INFO+");
}

// Readers on several threads while the filter changes: a channel whose bit is the same in both
// filters never reads otherwise.
TEST_F(FilterTest, ConcurrentReadersSeeWholeMasks) {
    // One of the two filters used below turns on Info of DW_LOGGER, so the writers are removed
    // first to keep the lines about the many changes out of the test.
    DWLog::unregisterAllWriters();
    std::atomic<bool> stop{false};
    // The readers count deviations in an atomic, and the main thread checks the sum once they have
    // ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // ERROR of KEY_EVENTS is on and TRACE of DW_NET is off under both filters, and
                // also under the default filter that holds at the start. Masks that were cleared
                // and then refilled in place would let a reader see ERROR off for a moment.
                if (!DWLog::isEnabled(DWLogCh::KEY_EVENTS, DWLog::ERROR)) ++wrong;
                if (DWLog::isEnabled(DWLogCh::DW_NET, DWLog::TRACE)) ++wrong;
            }
        });
    for (int i = 0; i < 200; ++i)
        DWLog::s_channelConfig.setFilterFromString(i % 2 ? "*,ERROR" : "*,INFO ; KEY_EVENTS,*");
    // Must come before the joins, since the readers loop until they see it. The joins in turn must
    // come before the function ends, because the threads use its local variables by reference.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
