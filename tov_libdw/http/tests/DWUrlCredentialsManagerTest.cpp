/*
 * Exercises a store of user names and passwords keyed by URL, and its way of getting new ones. A
 * request names the credentials that were refused: if they match the stored ones, the entry is
 * removed and a callback is asked, and if they differ, the request ends as a mismatch. The
 * callback doesn't return credentials but stores them through the manager it is handed. It runs
 * while the manager is locked, so its calls back into the manager must be possible on the same
 * thread.
 */
#include "DWUrlCredentialsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestLog.h"
#include "TestSupport.h"

namespace {

using Result = DWUrlCredentialsManager::RequestResult;

void startCapture() {
    DWTestLog::captureAll();
}

// The messages of the credentials channel.
std::vector<std::string> loggedLines() {
    std::vector<std::string> lines;
    for (const DWTestLog::LoggedLine& line :
         DWTestLog::capturedOn(DWLogCh::DW_URL_CREDENTIALS_MANAGER))
        lines.push_back(line.message);
    return lines;
}

bool logged(const std::string& text) {
    return !DWTestLog::capturedWith(text, DWLogCh::DW_URL_CREDENTIALS_MANAGER).empty();
}

// A callback that records its calls and, when told to, stores new credentials.
struct Calls {
    int count = 0;
    std::string url, user, password;
    // Starts as true, so a check for false can pass only if the callback ran and found no entry.
    bool sawEntryDuringCall = true;
};

class RecordingCallback : public DWUrlCredentialsManager::RequestCallback {
public:
    // The Calls object is held by reference and must outlive the manager that owns the callback.
    // The flag is optional and reports the moment of destruction.
    RecordingCallback(Calls& calls, bool store, bool answer, bool* destroyed = nullptr)
        : m_calls(calls), m_store(store), m_answer(answer), m_destroyed(destroyed) {}
    ~RecordingCallback() override {
        if (m_destroyed) *m_destroyed = true;
    }
    bool execute(DWUrlCredentialsManager& manager, const std::string& url, const std::string& user,
                 const std::string& password) override {
        ++m_calls.count;
        m_calls.url = url;
        m_calls.user = user;
        m_calls.password = password;
        std::string u, p;
        // The lookup comes before the store below; afterwards it would find the new entry and tell
        // nothing about the old one.
        m_calls.sawEntryDuringCall = manager.get(url, u, p);
        if (m_store) manager.set(url, "new-user", "new-pass");
        return m_answer;
    }

private:
    Calls& m_calls;
    bool m_store;
    bool m_answer;
    bool* m_destroyed;
};

// A derived manager whose overrides must run when the manager removes an entry itself.
class CountingManager : public DWUrlCredentialsManager {
public:
    // Counts and then passes the call on; without the second step the entry would stay and the
    // requests would behave differently.
    void remove(const std::string& url) override {
        ++removals;
        DWUrlCredentialsManager::remove(url);
    }
    int removals = 0;
};

TEST(DWUrlCredentialsManager, KeysFoldToLowerCase) {
    startCapture();
    DWUrlCredentialsManager manager;
    std::string user = "x", password = "y";
    EXPECT_FALSE(manager.get("proxy:8080", user, password));
    // A plain miss is an ordinary answer and must leave no line in the log.
    EXPECT_TRUE(loggedLines().empty());

    manager.set("PROXY.Example:8080", "u", "p");
    EXPECT_TRUE(manager.get("proxy.example:8080", user, password));
    EXPECT_EQ("u", user);
    EXPECT_EQ("p", password);
    // The same URL in another case replaces the first entry, so the next lookup gives "u2".
    manager.set("proxy.example:8080", "u2", "p2");
    EXPECT_TRUE(manager.get("Proxy.Example:8080", user, password));
    EXPECT_EQ("u2", user);
    manager.remove("PROXY.EXAMPLE:8080");
    EXPECT_FALSE(manager.get("proxy.example:8080", user, password));
    // Removing a URL that was never stored has to pass quietly.
    manager.remove("absent:1");
}

class BrokenEntries : public DWUrlCredentialsManager {
public:
    // Puts raw JSON into the map and so gets round set(), which could not produce a malformed
    // entry. The key is used as given and must already be in lower case to be found.
    void store(const std::string& key, DWJsonData* value) { m_data.replace(key, value); }
};

TEST(DWUrlCredentialsManager, MalformedEntriesFailWithWarning) {
    // A field that is absent and a field that is no string give different warnings; the number 5
    // is reported in the same way as a null.
    struct {
        const char* name;
        const char* json;
        const char* logLine;
    } cases[] = {
        {"no password", R"({"username":"u"})", "but missing username and/or password"},
        {"no username", R"({"password":"p"})", "but missing username and/or password"},
        {"password a number", R"({"username":"u","password":5})",
         "but username and/or password is NULL"},
        {"username null", R"({"username":null,"password":"p"})",
         "but username and/or password is NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCapture();
        BrokenEntries manager;
        manager.store("host:1", DWJsonData::parse(c.json));
        std::string user = "keep", password = "keep";
        EXPECT_FALSE(manager.get("HOST:1", user, password));
        // A failed get leaves the caller's value as it was, unlike getOrRequest, which empties it.
        EXPECT_EQ("keep", user);
        EXPECT_TRUE(logged(std::string("Found entry for URL 'HOST:1', ") + c.logLine));
        // The entry stays, and a request for new ones goes on to the callback.
        Calls calls;
        manager.setRequestCallback(std::make_unique<RecordingCallback>(calls, true, true));
        // A malformed entry can't be compared with the refused pair, so it doesn't count as a
        // mismatch and the callback is asked. Results are fixed objects, which is why their
        // addresses are compared.
        EXPECT_EQ(&Result::SUCCESS, &manager.requestNew("host:1", "u", "p"));
        EXPECT_EQ(1, calls.count);
        EXPECT_TRUE(manager.get("host:1", user, password));
        EXPECT_EQ("new-user", user);
    }
    // No secret reaches the log.
    for (const std::string& line : loggedLines())
        EXPECT_EQ(std::string::npos, line.find("new-pass"));
}

TEST(DWUrlCredentialsManager, RequestNew) {
    // The stored pair, where there is one, is always u and p. A request refusing u and "old"
    // therefore meets newer credentials: the entry stays, the callback isn't asked and nothing is
    // removed. Refusing u and p removes the entry first, so it is gone even when there is no
    // callback or the callback says no.
    struct {
        const char* name;
        bool stored;
        const char* rejectedUser;
        const char* rejectedPassword;
        bool haveCallback;
        bool callbackStores;
        bool callbackAnswer;
        const Result* expected;
        int calls;
        bool entryAfter;  // the original entry is still there
        int removals;
    } cases[] = {
        {"refused credentials are removed, no callback fails", true, "u", "p", false, false, false,
         &Result::FAIL, 0, false, 1},
        {"newer credentials stored: mismatch", true, "u", "old", true, true, true,
         &Result::CREDENTIALS_MISMATCH, 0, true, 0},
        {"user differs: mismatch", true, "x", "p", true, true, true, &Result::CREDENTIALS_MISMATCH,
         0, true, 0},
        {"callback stores and succeeds", true, "u", "p", true, true, true, &Result::SUCCESS, 1,
         false, 1},
        {"callback refuses", true, "u", "p", true, false, false, &Result::FAIL, 1, false, 1},
        {"nothing stored, callback asked", false, "u", "p", true, true, true, &Result::SUCCESS, 1,
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCapture();
        CountingManager manager;
        Calls calls;
        if (c.haveCallback)
            manager.setRequestCallback(
                std::make_unique<RecordingCallback>(calls, c.callbackStores, c.callbackAnswer));
        if (c.stored) manager.set("p:1", "u", "p");
        // The entry is stored as "p:1" and asked for as "P:1", so the comparison must find it by
        // the folded key. The callback still gets the caller's spelling, as checked below.
        EXPECT_EQ(c.expected, &manager.requestNew("P:1", c.rejectedUser, c.rejectedPassword));
        EXPECT_EQ(c.calls, calls.count);
        // The count proves that the manager removes entries through the virtual method, and that
        // it doesn't call it when nothing was stored.
        EXPECT_EQ(c.removals, manager.removals);
        std::string user, password;
        const bool present = manager.get("p:1", user, password);
        // Three states are possible afterwards: the original user, the one the callback stored, or
        // no entry.
        if (c.entryAfter) {
            EXPECT_TRUE(present);
            EXPECT_EQ("u", user);
        } else if (c.callbackStores && c.calls) {
            EXPECT_EQ("new-user", user);
        } else {
            EXPECT_FALSE(present);
        }
        if (c.calls) {
            EXPECT_EQ("P:1", calls.url);
            EXPECT_EQ(c.rejectedUser, calls.user);
            EXPECT_EQ(c.rejectedPassword, calls.password);
            EXPECT_FALSE(calls.sawEntryDuringCall);
        }
        if (c.expected == &Result::CREDENTIALS_MISMATCH) {
            EXPECT_TRUE(logged("Credentials mismatch"));
        }
        if (!c.haveCallback) {
            EXPECT_TRUE(logged("No callback provided, so failing request to get new credentials"));
        }
    }
}

TEST(DWUrlCredentialsManager, GetOrRequest) {
    // Success needs both a yes from the callback and an entry to read afterwards. A yes without a
    // store fails, and so does a store followed by a no, although the entry then exists.
    struct {
        const char* name;
        bool haveCallback;
        bool callbackStores;
        bool callbackAnswer;
        bool ok;
        const char* user;
    } cases[] = {
        {"no entry, no callback", false, false, false, false, ""},
        {"callback stores", true, true, true, true, "new-user"},
        {"callback says yes but stores nothing", true, false, true, false, ""},
        {"callback says no", true, true, false, false, "new-user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWUrlCredentialsManager manager;
        Calls calls;
        if (c.haveCallback)
            manager.setRequestCallback(
                std::make_unique<RecordingCallback>(calls, c.callbackStores, c.callbackAnswer));
        // The old values must not survive a failure, so a caller can't go on with stale
        // credentials by mistake.
        std::string user = "stale", password = "stale";
        EXPECT_EQ(c.ok, manager.getOrRequest("h:1", user, password));
        if (c.ok) {
            EXPECT_EQ(c.user, user);
            EXPECT_EQ("new-pass", password);
        } else {
            EXPECT_EQ("", user);
            EXPECT_EQ("", password);
        }
        if (c.haveCallback) {
            // Nothing was refused beforehand, so the callback is given an empty user.
            EXPECT_EQ("", calls.user);
        }
    }
    // With an entry present no callback is needed, and none is set here.
    DWUrlCredentialsManager manager;
    manager.set("h:1", "u", "p");
    std::string user, password;
    EXPECT_TRUE(manager.getOrRequest("H:1", user, password));
    EXPECT_EQ("u", user);
}

TEST(DWUrlCredentialsManager, CallbacksAreOwned) {
    bool firstGone = false, secondGone = false;
    Calls calls;
    {
        DWUrlCredentialsManager manager;
        manager.setRequestCallback(
            std::make_unique<RecordingCallback>(calls, false, false, &firstGone));
        manager.setRequestCallback(
            std::make_unique<RecordingCallback>(calls, false, false, &secondGone));
        // Setting a second callback destroys the first at once; the second lives until the manager
        // goes out of scope.
        EXPECT_TRUE(firstGone);
        EXPECT_FALSE(secondGone);
    }
    EXPECT_TRUE(secondGone);
}

// A second thread asking while a callback runs waits for the whole request to finish.
class SlowCallback : public DWUrlCredentialsManager::RequestCallback {
public:
    SlowCallback(std::atomic<bool>& running, std::mutex& lock, std::condition_variable& started)
        : m_running(running), m_lock(lock), m_started(started) {}
    bool execute(DWUrlCredentialsManager& manager, const std::string& url, const std::string&,
                 const std::string&) override {
        {
            // The flag changes under the mutex, so the waiting thread can't miss the notification
            // between testing the flag and going to sleep.
            std::lock_guard<std::mutex> guard(m_lock);
            m_running = true;
        }
        m_started.notify_all();
        // Keeps the request open with nothing stored yet. A get that did not wait for the lock
        // would most likely run in this gap and find no entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        manager.set(url, "slow", "pw");
        return true;
    }

private:
    std::atomic<bool>& m_running;
    std::mutex& m_lock;
    std::condition_variable& m_started;
};

TEST(DWUrlCredentialsManager, RequestHoldsTheLockAcrossTheCallback) {
    DWUrlCredentialsManager manager;
    std::atomic<bool> running{false};
    std::mutex lock;
    std::condition_variable started;
    manager.setRequestCallback(std::make_unique<SlowCallback>(running, lock, started));
    std::thread asker([&] { manager.requestNew("a:1", "", ""); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // The condition is tested before and after each wait, so an early start of the callback
        // and a spurious wake-up are both handled.
        started.wait_for(guard, std::chrono::milliseconds(DWTest::scaledMs(10000)),
                         [&] { return running.load(); });
    }
    // The assertion below returns from the test on failure, and destroying a thread that can still
    // be joined would terminate the program.
    if (!running) asker.join();  // the thread must not outlive the test
    ASSERT_TRUE(running);
    std::string user, password;
    EXPECT_TRUE(manager.get("a:1", user, password));  // waits until the callback stored
    EXPECT_EQ("slow", user);
    // The thread uses the manager, the mutex and the condition variable, so it must be finished
    // before they are destroyed.
    asker.join();
}

}  // namespace
