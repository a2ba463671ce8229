/*
 * Keeps the pairs in a JSON object keyed by lower-cased URL, each entry being a small object with
 * the two texts. The calls nest: getOrRequest goes through get and requestNew, and requestNew
 * through get, remove and the callback, which stores its answer with set. Each of them locks
 * m_data again, so that lock has to be re-entrant on one thread. Holding the outer lock throughout
 * makes lookup, removal and request one step for other threads.
 */
#include "DWUrlCredentialsManager.h"

#include "DW.h"
#include "DWStrUtils.h"

// Results are told apart by address, as getOrRequest does with &FAIL, so they travel by reference;
// a copy would match none of them.
const DWUrlCredentialsManager::RequestResult DWUrlCredentialsManager::RequestResult::FAIL("Fail");
const DWUrlCredentialsManager::RequestResult DWUrlCredentialsManager::RequestResult::SUCCESS(
    "Success");
const DWUrlCredentialsManager::RequestResult
    DWUrlCredentialsManager::RequestResult::CREDENTIALS_MISMATCH("Credentials mismatch");

namespace {
const auto& CH = DWLogCh::DW_URL_CREDENTIALS_MANAGER;
const char* const USERNAME = "username";
const char* const PASSWORD = "password";
}  // namespace

DWUrlCredentialsManager::RequestCallback::~RequestCallback() = default;

DWUrlCredentialsManager::DWUrlCredentialsManager() : m_data(new DWJsonObject()) {}

DWUrlCredentialsManager::~DWUrlCredentialsManager() = default;

void DWUrlCredentialsManager::setRequestCallback(std::unique_ptr<RequestCallback> callback) {
    DWAutoLock lock(m_data);
    m_callback = std::move(callback);
}

bool DWUrlCredentialsManager::get(const std::string& url, std::string& user,
                                  std::string& password) {
    DWAutoLock lock(m_data);
    const DWJsonObject* entry = m_data.getObject(DWToLower(url));
    if (!entry) return false;
    const DWJsonData* userValue = entry->get(USERNAME);
    const DWJsonData* passwordValue = entry->get(PASSWORD);
    if (!userValue || !passwordValue) {
        DW_LOG_WARN(CH, "Found entry for URL '" + url + "', but missing username and/or password");
        return false;
    }
    // Both casts are checked before either output is written, so a false return leaves user and
    // password as they were.
    const DWJsonString* userText = DWJsonCast<DWJsonString>(userValue);
    const DWJsonString* passwordText = DWJsonCast<DWJsonString>(passwordValue);
    if (!userText || !passwordText) {
        DW_LOG_WARN(CH, "Found entry for URL '" + url + "', but username and/or password is NULL");
        return false;
    }
    user = userText->getValue();
    password = passwordText->getValue();
    return true;
}

void DWUrlCredentialsManager::set(const std::string& url, const std::string& user,
                                  const std::string& password) {
    DWJsonObject* entry = new DWJsonObject();
    entry->replace(USERNAME, new DWJsonString(user));
    entry->replace(PASSWORD, new DWJsonString(password));
    DWAutoLock lock(m_data);
    m_data.replace(DWToLower(url), entry);
}

void DWUrlCredentialsManager::remove(const std::string& url) {
    DWAutoLock lock(m_data);
    m_data.remove(DWToLower(url));
}

const DWUrlCredentialsManager::RequestResult& DWUrlCredentialsManager::requestNew(
    const std::string& url, const std::string& user, const std::string& password) {
    // Held across the callback: a second thread asking for any URL waits for this answer.
    DWAutoLock lock(m_data);
    std::string storedUser;
    std::string storedPassword;
    if (get(url, storedUser, storedPassword)) {
        if (storedUser != user || storedPassword != password) {
            // Somebody stored newer credentials after the caller read the refused ones.
            DW_LOG_INFO(CH, "Credentials mismatch");
            return RequestResult::CREDENTIALS_MISMATCH;
        }
        // The call is virtual, so a derived store drops the refused pair too. An entry that get
        // could not read is not removed here.
        remove(url);
    }
    if (!m_callback) {
        DW_LOG_INFO(CH, "No callback provided, so failing request to get new credentials");
        return RequestResult::FAIL;
    }
    return m_callback->execute(*this, url, user, password) ? RequestResult::SUCCESS
                                                           : RequestResult::FAIL;
}

bool DWUrlCredentialsManager::getOrRequest(const std::string& url, std::string& user,
                                           std::string& password) {
    DWAutoLock lock(m_data);
    user.clear();
    password.clear();
    if (get(url, user, password)) return true;
    // The lock has been held since get failed, so requestNew finds no usable entry either and goes
    // on to the callback with an empty refused pair.
    if (&requestNew(url, "", "") == &RequestResult::FAIL) return false;
    // Success is only the callback's word; if it stored nothing, this second read returns false.
    return get(url, user, password);
}

bool DWUrlCredentialsManager::isRequestPending(const std::string&) {
    // requestNew runs the callback to its end on the calling thread, so no request outlives that
    // call here.
    return false;
}
