// The functions about the agent as a whole, called as handlers on requests of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CLIAPIRequestHandlerFixture.h"
#include "CLIEscapeHatch.h"
#include "CLIOnlineManager.h"
#include "DWFile.h"
#include "DWStrUtils.h"

namespace {

using R = CLIAPIRequest;

// Adds reading of JSON replies to the handler fixture. The ini text goes through to the base
// constructor, so a derived fixture picks its client configuration before any request is made.
class CLIAPIRequestClientTest : public CLIAPIRequestHandlerTest {
protected:
    explicit CLIAPIRequestClientTest(const std::string& ini = "") : CLIAPIRequestHandlerTest(ini) {}

    // The tree is kept in m_json, so the returned pointer is good only until the next call of
    // parsed() or member(). Text that is not a JSON object gives null.
    DWJsonObject* parsed(const std::string& text) {
        m_json.reset(DWJsonData::parse(text));
        return DWJsonCast<DWJsonObject>(m_json.get());
    }
    // Returns the member as JSON text, so strings keep their quotes and a JSON null reads "null".
    // "<absent>" has no quotes, so it cannot be mistaken for a string value in the reply.
    std::string member(const std::string& reply, const std::string& name) {
        DWJsonObject* object = parsed(reply);
        if (!object || !object->get(name)) return "<absent>";
        return object->get(name)->serialize();
    }

    std::unique_ptr<DWJsonData> m_json;
};

TEST_F(CLIAPIRequestClientTest, ClientAttributesReportStateVersionsAndFreshUserSettings) {
    m_globalData.setBool(CLIGlobalData::eulaAccepted, true);
    m_globalData.setInt64(CLIGlobalData::sendCurrentBytesSec, 1200);
    m_globalData.setInt64(CLIGlobalData::recvCurrentBytesSec, 3400);
    m_globalData.setBool(CLIGlobalData::uninstallMessageSent, true);
    DWTest::writeFile(m_folder + "/user.dat", "UploadsPausedUntil=-1\npeeruploadratio=150\n");
    // The new variable hides the member function of the same name from here on, even within its
    // own initializer, hence the "this->".
    const Call call = this->call(&R::getClientAttributes, "");
    EXPECT_EQ("true", member(call.reply, "acceptedeula"));
    EXPECT_EQ("1200", member(call.reply, "sharerate"));
    EXPECT_EQ("3400", member(call.reply, "downloadrate"));
    EXPECT_EQ("\"1.8.9.2\"", member(call.reply, "executableversion"));
    EXPECT_EQ("\"skyloom_agent\"", member(call.reply, "runningexecutable"));
    // The expected id and the configuration version below are asked of their sources at run time,
    // so these checks prove that the reply passes them on, not what their values are.
    EXPECT_EQ("\"" + CliLib::EscapeHatch::getInstance().getBinId() + "\"",
              member(call.reply, "runningclientbinid"));
    EXPECT_EQ("\"" + CLIOnlineManager::getConfigurationVersion(m_config, false) + "\"",
              member(call.reply, "configurationversion"));
    // user.dat was read for this call.
    EXPECT_EQ("-1", member(call.reply, "uploadspauseduntil"));
    EXPECT_EQ("150", member(call.reply, "peeruploadratio"));
    EXPECT_EQ("true", member(call.reply, "uninstallMsgSent"));
    EXPECT_TRUE(call.replyNow);
}

// Offline only for the utility reason (bit 0 alone) still counts as online.
TEST_F(CLIAPIRequestClientTest, IsOnlineWhenConnectedOrOfflineOnlyForTheUtilityReason) {
    struct Case {
        bool connected;
        int64_t reasons;
        const char* online;
    };
    // Reasons 1 is bit 0 alone and counts as online; 3 adds bit 1 and does not. No reason at all
    // while disconnected is offline too, and a connection outweighs any reason given here.
    for (const Case& c : {Case{true, 0, "true"}, Case{false, 0, "false"}, Case{false, 1, "true"},
                          Case{false, 3, "false"}, Case{true, 2, "true"}}) {
        m_globalData.setBool(CLIGlobalData::connectedToCn, c.connected);
        m_globalData.setInt64(CLIGlobalData::offlineReasons, c.reasons);
        EXPECT_EQ(c.online, member(call(&R::getClientAttributes, "").reply, "isonline"))
            << c.connected << " " << c.reasons;
    }
}

// The parameter is already set when gtest constructs the test, so GetParam() can build the ini
// text in the constructor. WithParamInterface is added because the base fixture already derives
// from ::testing::Test.
class ClientBinIdTest : public CLIAPIRequestClientTest,
                        public ::testing::WithParamInterface<std::pair<std::string, int64_t>> {
protected:
    ClientBinIdTest() : CLIAPIRequestClientTest("ClientBinId=" + GetParam().first + "\n") {}
};

TEST_P(ClientBinIdTest, VersionIsTheBuildNumberOrZero) {
    const auto& [text, version] = GetParam();
    EXPECT_EQ(DWInt64ToString(version), member(call(&R::getClientAttributes, "").reply, "version"));
    const bool warned = logged("Invalid ClientBinId [" + text + "]");
    // A warning is expected just when the text was given and rejected: "12abc" gives version 0
    // with a warning, while "0" gives the same version without one.
    EXPECT_EQ(version == 0 && !text.empty() && text != "0", warned) << text;
}

// 268435455 is still accepted and 300000000 is not, so the upper limit lies between them. Trailing
// letters reject the whole text instead of giving the leading number, and a negative number is
// rejected as well.
INSTANTIATE_TEST_SUITE_P(Texts, ClientBinIdTest,
                         ::testing::Values(std::make_pair("abc", 0), std::make_pair("300000000", 0),
                                           std::make_pair("268435455", 268435455),
                                           std::make_pair("42", 42), std::make_pair("12abc", 0),
                                           std::make_pair("-5", 0), std::make_pair("0", 0)));

TEST_F(CLIAPIRequestClientTest, UpdateUserSettingsRemovesAllFilesOnlyWhenUploadsArePaused) {
    struct Case {
        const char* userDat;  // null: no file
        bool eula;
        const char* result;
        bool removed;
    };
    // The setting is in seconds while the clock gives microseconds, so the time is divided first;
    // the result is one hour ahead. Both strings outlive the loop, which keeps the c_str()
    // pointers in the cases valid.
    const std::string future = DWInt64ToString(DWTime::getEpochTimeUsec() / 1000000 + 3600);
    const std::string paused = "UploadsPausedUntil=" + future + "\n";
    // Files are removed only if the settings load, the EULA is accepted and uploads are paused. A
    // future time and -1 both count as paused, 0 does not. Only the missing file gives an error;
    // an unaccepted EULA still answers null.
    for (const Case& c :
         {Case{nullptr, true, "\"Unable to load user settings file\"", false},
          Case{"UploadsPausedUntil=0\n", true, "null", false},
          Case{paused.c_str(), false, "null", false}, Case{paused.c_str(), true, "null", true},
          Case{"UploadsPausedUntil=-1\n", true, "null", true}}) {
        std::filesystem::remove(m_folder + "/user.dat");
        if (c.userDat) DWTest::writeFile(m_folder + "/user.dat", c.userDat);
        m_globalData.setBool(CLIGlobalData::eulaAccepted, c.eula);
        // Clearing the mark and rewriting user.dat give each case a fresh start; a mark left by
        // one removal would otherwise hide whether the next case set it.
        m_globalData.remove(CLIGlobalData::allFilesRemoved);
        const Call call = this->call(&R::updateUserSettings, "");
        EXPECT_EQ(c.result, member(call.reply, "result")) << (c.userDat ? c.userDat : "none");
        // The download manager is to be notified in every case, even when user.dat could not be
        // loaded.
        EXPECT_TRUE(call.notifyDownloadManager);
        // Both queues are emptied before the assertions and before the continue below, so a
        // message cannot be counted again in the next case.
        const std::vector<DWData> engine = drain(CLISharedData::S_DOWNLOAD_MANAGER_QUEUE);
        const std::vector<DWData> online = drain(CLISharedData::S_ONLINE_MANAGER_QUEUE);
        EXPECT_EQ(c.removed, m_globalData.test(CLIGlobalData::allFilesRemoved));
        ASSERT_EQ(c.removed ? 1u : 0u, engine.size());
        ASSERT_EQ(c.removed ? 1u : 0u, online.size());
        if (!c.removed) continue;
        EXPECT_EQ("REMOVEALLFILES", engine[0].getStartLine());
        EXPECT_EQ("DWP/1.0 CLI_CN_CONFIG_UPDATE", online[0].getStartLine());
        EXPECT_EQ("0", online[0].getHeader("UploadStatus"));
    }
}

TEST_F(CLIAPIRequestClientTest, PerformanceAttributesGiveTheSampledLoadRoundedUp) {
    // Not sampled yet.
    EXPECT_EQ("{\"cpu\":-1}", call(&R::getPerformanceAttributes, "").reply);
    CLIBrain::SystemCpuMonitor& monitor = m_brain.getSystemCpuMonitor();
    // The first sample only primes the monitor; the next needs the counters to have moved.
    for (int i = 0; i < 50 && monitor.getCpuPercent() < 0; ++i) {
        monitor.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The monitor is not updated between this reading and the call, so the handler sees the same
    // sample. It is rounded up: 12.3 would be reported as 13.
    const double sample = monitor.getCpuPercent();
    // This has to stop the test: an unsampled -1 rounds up to -1, and the comparison below would
    // then pass without any load having been measured.
    ASSERT_GE(sample, 0.0);
    EXPECT_EQ("{\"cpu\":" + DWInt64ToString(static_cast<int64_t>(std::ceil(sample))) + "}",
              call(&R::getPerformanceAttributes, "").reply);
}

class PerformanceDisabledTest : public CLIAPIRequestClientTest {
protected:
    PerformanceDisabledTest() : CLIAPIRequestClientTest("DisableGetPerformanceAttributes=true\n") {}
};

TEST_F(PerformanceDisabledTest, DisabledGivesMinusOne) {
    // The loop waits up to about a second for a real sample. Once there is one, a reply of -1 can
    // come only from the setting and not from a monitor that has no value yet.
    for (int i = 0; i < 50 && m_brain.getSystemCpuMonitor().getCpuPercent() < 0; ++i) {
        m_brain.getSystemCpuMonitor().update();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ("{\"cpu\":-1}", call(&R::getPerformanceAttributes, "").reply);
}

// The request stays pending (no reply) until the housekeeping thread's report marks it done; the
// throttle counts two seconds from the latest activity of any run.
TEST_F(CLIAPIRequestClientTest, RunPeriodicTasksWaitsForTheRunAndThrottles) {
    // The same request object is run again and again, as a waiting request is polled, because the
    // time of its posted run is kept in the object.
    std::unique_ptr<CLIAPIRequest> request = makeRequest("function=runPeriodicTasks");
    Call first = run(*request, &R::runPeriodicTasks);
    EXPECT_FALSE(first.replyNow);
    const std::vector<DWData> asked = drain(CLISharedData::S_BRAIN_QUEUE);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("RUN_PERIODIC_TASKS", asked[0].getStartLine());
    const int64_t requested = m_clock.now();
    EXPECT_EQ(requested, request->getPeriodicTasksRequestTime());

    // Still running: the throttle follows the waiting request.
    m_clock.advance(1500000);
    // This call comes only 1.5 seconds after the first, yet it is not answered as throttled: the
    // request that is waiting for the run is exempt. It moves the throttle time forward and posts
    // no second message.
    EXPECT_FALSE(run(*request, &R::runPeriodicTasks).replyNow);
    EXPECT_EQ(m_clock.now(),
              m_globalData.calc64(CLIGlobalData::runPeriodicTaskThrottleLastRunTime));
    EXPECT_TRUE(drain(CLISharedData::S_BRAIN_QUEUE).empty());

    // A run that began before the request does not complete it.
    request->runPeriodicTasksDone(true, requested - 1);
    EXPECT_FALSE(run(*request, &R::runPeriodicTasks).replyNow);
    // A start time 10 microseconds after the request is accepted, whereas one microsecond before
    // it was ignored above. The answer itself is given only by the next run of the handler.
    request->runPeriodicTasksDone(true, requested + 10);
    m_clock.advance(500000);
    const Call done = run(*request, &R::runPeriodicTasks);
    EXPECT_TRUE(done.replyNow);
    EXPECT_EQ("{\"result\":null}", done.reply);

    // Within two seconds of that answer: throttled at once, nothing posted.
    m_clock.advance(1999999);
    // Since the last waiting call 2.499999 seconds have passed, but only 1.999999 since the
    // completing one. The refusal therefore shows that the completing call moved the throttle time
    // as well.
    const Call throttled = call(&R::runPeriodicTasks, "function=runPeriodicTasks");
    EXPECT_TRUE(throttled.replyNow);
    EXPECT_EQ("{\"result\":\"Running of periodic tasks is throttled\"}", throttled.reply);
    EXPECT_TRUE(drain(CLISharedData::S_BRAIN_QUEUE).empty());

    // Three seconds later a new run starts and its failure is reported.
    m_clock.advance(3000000);
    std::unique_ptr<CLIAPIRequest> again = makeRequest("function=runPeriodicTasks");
    EXPECT_FALSE(run(*again, &R::runPeriodicTasks).replyNow);
    EXPECT_EQ(1u, drain(CLISharedData::S_BRAIN_QUEUE).size());
    // The clock has not moved since the request, so this run starts at exactly the request time.
    // It still completes the request: only an earlier start is ignored.
    again->runPeriodicTasksDone(false, m_clock.now());
    EXPECT_EQ("{\"result\":\"Error while running periodic operations\"}",
              run(*again, &R::runPeriodicTasks).reply);
}

// The check fails without a legacy installation; one without the rollback marker passes.
TEST_F(CLIAPIRequestClientTest, LegacyRollbackCheckNeedsALegacyInstallation) {
    EXPECT_EQ("{\"result\":\"Error while checking for legacy rollback\"}",
              call(&R::checkForLegacyRollback, "").reply);
    EXPECT_TRUE(logged("Called Upgrader::checkForLegacyRollback() - false"));
    const std::string legacy = DWTest::makeTempDir("legacy");
    // The source is global to the process and would affect later tests, so it is reset at the end.
    // The lambda holds its own copy of the path.
    CLIGlobalData::setLegacyInstallPathSource([legacy](std::string& path) {
        path = legacy;
        return true;
    });
    EXPECT_EQ("{\"result\":null}", call(&R::checkForLegacyRollback, "").reply);
    EXPECT_TRUE(logged("Called Upgrader::checkForLegacyRollback() - true"));
    CLIGlobalData::setLegacyInstallPathSource(nullptr);
}

// Only a removal of the single-user installation ("singleuser", exact, given once) tells the
// control node and removes the resume links.
TEST_F(CLIAPIRequestClientTest, UninstallNoticeOnlyForTheRemovalOfTheSingleUserInstallation) {
    addRecord(7, "http://a.b/one")->setString(DWFileAttributes::S_RESUME_FILENAME, "one.lnk");
    addRecord(7, "http://a.b/two");
    struct Case {
        const char* query;
        bool notice;
    };
    // The value of "removing" does not matter, only its presence: "removing=0" gives a notice too.
    // A repeated or differently cased uninstalltype gives none.
    for (const Case& c : {Case{"removing&uninstalltype=singleuser", true},
                          Case{"removing&uninstalltype=SingleUser", false},
                          Case{"removing&uninstalltype=singleuser&uninstalltype=singleuser", false},
                          Case{"uninstalltype=singleuser", false}, Case{"removing", false},
                          Case{"removing=0&uninstalltype=singleuser", true}}) {
        // Empties the command list, which returns an empty string when nothing is left, so that
        // the command popped after the call can only come from this case.
        while (!m_globalData.onlineOnlyCommandListPopFront().empty()) {
        }
        std::unique_ptr<CLIAPIRequest> request = makeRequest(c.query, "1.1", "Installer/2.0");
        EXPECT_EQ("{}", run(*request, &R::uninstall).reply);
        // The flag is true when there is nothing to send and false when a notice has been queued.
        // The last case follows four that set it, so queuing a notice also clears it.
        EXPECT_EQ(!c.notice, m_globalData.test(CLIGlobalData::uninstallMessageSent)) << c.query;
        const std::vector<DWData> gui = drain(CLISharedData::S_GUI_MANAGER_QUEUE);
        const std::string queued = m_globalData.onlineOnlyCommandListPopFront();
        if (!c.notice) {
            EXPECT_TRUE(gui.empty()) << c.query;
            EXPECT_EQ("", queued) << c.query;
            continue;
        }
        DWData notice;
        ASSERT_NE(0u, DWData::deserialize(queued, notice, true)) << queued;
        EXPECT_EQ("DWP/1.0 CLI_CN_UNINSTALL", notice.getStartLine());
        EXPECT_EQ("Installer/2.0", notice.getHeader("AppName"));
        EXPECT_EQ("true", notice.getHeader("Removed"));
        ASSERT_EQ(1u, gui.size());
        EXPECT_EQ("DELETERESUMELINKS", gui[0].getStartLine());
        std::vector<std::string> names;
        gui[0].getHeaderValues(names, "resumeFileNames");
        // The order of the records is not relied on, so the names are sorted. The record without a
        // resume link contributes an empty string, which sorts first.
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{"", "one.lnk"}), names);
    }
}

// The reset stands in TearDown because a failed ASSERT leaves the test body early, and the legacy
// source would then still be set for later tests.
class PingTest : public CLIAPIRequestClientTest {
protected:
    void TearDown() override {
        CLIGlobalData::setLegacyInstallPathSource(nullptr);
        CLIAPIRequestClientTest::TearDown();
    }
};

TEST_F(PingTest, OldCallersWithoutApiVersionAreAnsweredOnlyForALegacyInstallation) {
    struct Case {
        const char* version;
        const char* query;
        const char* reply;
        int status;
    };
    // Either HTTP/1.1 or an apiversion parameter is enough for a normal answer. Only a 1.0 request
    // without one is refused, and its 403 still carries a JSON body.
    for (const Case& c : {Case{"1.1", "", "{\"pong\":true}", 200},
                          Case{"1.0", "apiversion=3", "{\"pong\":true}", 200},
                          Case{"1.0", "", "{\"pong\":false}", 403}}) {
        const Call call = this->call(&R::ping, c.query, c.version);
        EXPECT_EQ(c.reply, call.reply) << c.version << " " << c.query;
        EXPECT_EQ(c.status, call.statusCode);
        EXPECT_EQ(c.status == 200 ? "OK" : "FORBIDDEN", call.reasonPhrase);
    }
    EXPECT_TRUE(logged("Sending 403 for ping request"));

    // A legacy folder answers for the machine, unless its per-user copy exists and the folder
    // is this user's own.
    const std::string legacy = DWTest::makeTempDir("legacy");
    CLIGlobalData::setLegacyInstallPathSource([legacy](std::string& path) {
        path = legacy;
        return true;
    });
    EXPECT_EQ("{\"pong\":true}", call(&R::ping, "", "1.0").reply);
    std::string virtualized;
    ASSERT_TRUE(DWComputeVirtualizedPath(legacy, virtualized));
    // Creating the per-user copy is the only change since the call above, so it alone turns the
    // answer from true to false. The path is computed, so the test removes the directory itself
    // afterwards.
    std::filesystem::create_directories(virtualized);
    EXPECT_EQ("{\"pong\":false}", call(&R::ping, "", "1.0").reply);
    std::filesystem::remove_all(virtualized);
}

// Stores a known GUID before each test, so a derived test can send the matching one. report()
// reads the file the handler writes; the tests take an empty string to mean that nothing was
// reported.
class ControlTest : public CLIAPIRequestClientTest {
protected:
    explicit ControlTest(const std::string& ini = "") : CLIAPIRequestClientTest(ini) {
        m_globalData.setString(CLIGlobalData::guid, S_GUID);
    }
    static constexpr const char* S_GUID = "0123456789abcdef0123456789abcdef";
    std::string report() { return DWTest::readFile(m_folder + "/diagnostic_report.txt"); }
};

TEST_F(ControlTest, TheInstallationGuidAuthorizesTheConnectivityReportOnly) {
    const std::string good = std::string("guid=") + S_GUID;
    struct Case {
        std::string query;
        const char* reply;
    };
    // A GUID given twice is treated like a missing one, even if both are right. The comparison is
    // exact, so the upper-case form is invalid, and so is a function name with a different case.
    // The GUID is checked before the function.
    for (const Case& c :
         {Case{"controlfunction=reportconnectivity", "{\"result\":\"No guid.\"}"},
          Case{good + "&" + good + "&controlfunction=reportconnectivity",
               "{\"result\":\"No guid.\"}"},
          Case{"guid=0123456789ABCDEF0123456789ABCDEF&controlfunction=reportconnectivity",
               "{\"result\":\"Invalid guid.\"}"},
          Case{good + "&controlfunction=reportConnectivity", "{\"result\":\"Invalid function.\"}"},
          Case{good, "{\"result\":\"Invalid function.\"}"}}) {
        EXPECT_EQ(c.reply, call(&R::control, c.query).reply) << c.query;
    }
    // None of the refused calls may have written a report; the accepted call further down is the
    // first to do so.
    EXPECT_EQ("", report());
    // The installation's GUID is never logged.
    EXPECT_EQ(0u, DWTestLog::countLogged(S_GUID));
    EXPECT_EQ("{\"result\":null}",
              call(&R::control, good + "&controlfunction=reportconnectivity").reply);
    EXPECT_FALSE(report().empty());
}

TEST_F(ControlTest, ReportLinesDependOnTheZuriAddressAndThePeerPort) {
    const std::string query = std::string("guid=") + S_GUID + "&controlfunction=reportconnectivity";
    m_globalData.setString(CLIGlobalData::cnIpAddress, "198.51.100.7");
    m_globalData.setString(CLIGlobalData::externalIpAddress, "203.0.113.9");
    // Without megaAddress the address line stays blank and the NAT line is left out. Without
    // dwpOpen the firewall counts as active and no port line is written.
    call(&R::control, query);
    EXPECT_EQ(
        "             CN Address: 198.51.100.7\n"
        "    External IP Address: 203.0.113.9\n"
        "           Zuri Address: \n"
        "        Firewall Active: yes\n",
        report());

    // The handler appends to an existing report, so the first one has to go before the exact
    // comparison below.
    std::filesystem::remove(m_folder + "/diagnostic_report.txt");
    m_globalData.setString(CLIGlobalData::megaAddress, "203.0.113.9:4000");
    // The period is in microseconds and is cut to whole seconds, not rounded: 25900000 is 25.9
    // seconds and is reported as 25.
    m_globalData.setInt64(CLIGlobalData::natSafeKeepalivePeriodPeriod, 25900000);
    m_globalData.setBool(CLIGlobalData::dwpOpen, true);
    m_globalData.setInt64(CLIGlobalData::dwpPort, 8123);
    call(&R::control, query);
    call(&R::control, query);  // appended
    const std::string one =
        "             CN Address: 198.51.100.7\n"
        "    External IP Address: 203.0.113.9\n"
        "           Zuri Address: 203.0.113.9:4000\n"
        "NAT safe mapping period: 25 second(s)\n"
        "        Firewall Active: no\n"
        "               DWP Port: 8123\n";
    EXPECT_EQ(one + one, report());
}

class ControlSwitchTest : public ControlTest, public ::testing::WithParamInterface<const char*> {
protected:
    ControlSwitchTest() : ControlTest(GetParam()) {}
};

TEST_P(ControlSwitchTest, ASwitchedOffControlAnswers403WithAnEmptyReply) {
    // GUID and function are both right, so only the setting can cause the refusal. It differs from
    // the refusals above, which give a "result" text, by its empty object and the 403.
    const Call call = this->call(
        &R::control, std::string("guid=") + S_GUID + "&controlfunction=reportconnectivity");
    EXPECT_EQ(403, call.statusCode);
    EXPECT_EQ("FORBIDDEN", call.reasonPhrase);
    EXPECT_EQ("{}", call.reply);
    EXPECT_EQ("", report());
}

// Each text sets one key only, so either of them alone must switch the report off.
INSTANTIATE_TEST_SUITE_P(Keys, ControlSwitchTest,
                         ::testing::Values("DisableControlFunctions=true\n",
                                           "DisableConnectivityReports=true\n"));

// The handlers behind the framework: status line and body as a caller sees them.
TEST_F(CLIAPIRequestClientTest, AnswersThroughTheWholeRequest) {
    struct Case {
        const char* target;
        const char* version;
        const char* statusLine;
        const char* body;
    };
    // An error in the parameters is still a 200 with a "result" text; the 403 is kept for the
    // refused ping. Its status line says HTTP/1.1 although the request came as 1.0. An empty
    // urlSetId counts as none, and requestID comes back as a string.
    const Case cases[] = {
        {"function=ping", "1.1", "HTTP/1.1 200 OK", "{\"pong\":true}"},
        {"function=ping", "1.0", "HTTP/1.1 403 FORBIDDEN", "{\"pong\":false}"},
        {"function=ping&apiversion=2", "1.0", "HTTP/1.1 200 OK", "{\"pong\":true}"},
        {"function=registerUrl&urlSetId=&url=http://a/x", "1.1", "HTTP/1.1 200 OK",
         "{\"result\":\"No UrlSetId\"}"},
        {"function=getUrlSet&urlSetId=77", "1.1", "HTTP/1.1 200 OK",
         "{\"result\":\"Unknown urlSetId\"}"},
        {"function=getPathSelectionStatus&urlSetId=5", "1.1", "HTTP/1.1 200 OK",
         "{\"pending\":false}"},
        {"function=control&guid=x&controlfunction=reportconnectivity", "1.1", "HTTP/1.1 200 OK",
         "{\"result\":\"Invalid guid.\"}"},
        {"function=promptEULA&requestID=9", "1.1", "HTTP/1.1 200 OK",
         "{\"result\":null,\"requestID\":\"9\"}"},
    };
    for (const Case& c : cases) {
        const std::string response = whole(std::string("GET /api?") + c.target + " HTTP/" +
                                           c.version + "\r\nHost: 127.0.0.1:9421\r\n\r\n");
        // The text has to be found at position 0, so the response must begin with this status line
        // and its line end, with nothing before or between.
        EXPECT_EQ(0u, response.find(std::string(c.statusLine) + "\r\n")) << response;
        const size_t head = response.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, head) << response;
        std::unique_ptr<DWJsonData> expected(DWJsonData::parse(c.body));
        // The body starts after the four characters of the blank line. Both sides are compared as
        // parsed JSON, so differences in spacing do not matter.
        std::unique_ptr<DWJsonData> got(DWJsonData::parse(response.substr(head + 4)));
        EXPECT_TRUE(expected->equals(got.get())) << c.target << ": " << response;
    }
}

}  // namespace
