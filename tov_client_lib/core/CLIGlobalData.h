// The global client data: the one dictionary of process-wide client state (identity, ports,
// control-plane and NAT state, licence-agreement bookkeeping, user settings, per-customer data,
// installer bookkeeping, stored proxy credentials and the messages that wait until the agent is
// online). Every thread uses it; every operation here holds the dictionary's recursive lock for
// its whole read-modify-write. Persistent keys live in the "globalData" section of the state
// file; the others are rebuilt at every start.
//
// Objects and arrays handed out (customer objects, installer objects) stay owned by the
// dictionary: use them only while holding its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "DWLogLimiter.h"
#include "DWPersistentData.h"

class CLIConfig;

class CLIGlobalData : public DWGlobalData {
public:
    // The key objects of the table: CLIGlobalData::maxSources, CLIGlobalData::guid, ...
#define CLI_GLOBAL_KEY(kind, name, flags) static const DWJsonDictionary::kind##Key name;
#include "CLIGlobalDataKeys.inc"
#undef CLI_GLOBAL_KEY

    static constexpr int64_t S_DEFAULT_MAX_SOURCES = 40;
    static constexpr int64_t S_DEFAULT_PROXY_PORT = 9421;
    static constexpr int64_t S_DEFAULT_ONLINE_ONLY_LIMIT = 500;
    static const std::string S_GUID_FILE;             // "guid.ini"
    static const std::string S_USER_SETTINGS_FILE;    // "user.dat"
    static const std::string S_UPLOADS_PAUSED_UNTIL;  // "UploadsPausedUntil"
    static const std::string S_PEER_UPLOAD_RATIO;     // "peeruploadratio"

    // An empty dictionary; the configuration is not owned and supplies the limits. The clock
    // paces the warnings of a full online-only list.
    explicit CLIGlobalData(CLIConfig& configuration, DWClock clock = DWSystemClock());
    ~CLIGlobalData() override;

    // After the state file was imported: the transient keys every start needs.
    void postProcessImport() override;
    // The stored legacy proxy header holds credentials: protected in the state file (a value
    // that cannot be protected is left out), unprotected at import (one that does not unprotect
    // is kept as stored, for the key it was made under).
    void loadJson(DWJsonObject* json) override;
    DWJsonObject* getPersistentJson() override;
    // Once, after the import: upgrade delay deadline, folders, user settings and the GUID.
    void postInitialize(CLIConfig& configuration, const std::string& folder, int64_t delaySec);

    // Typed access by key object, each under the lock; absent reads as false.
    bool test(const BoolKey& key);
    void setBool(const BoolKey& key, bool value);
    bool contains(const Key& key);

    std::string getGuid();

    // --- per-customer data (customerPersistentData) ---
    DWJsonObject* getOrCreateCustomerData(int64_t customerId);
    DWJsonObject* getCustomerData(int64_t customerId);
    void setAuthorizedDomains(int64_t customerId, const std::vector<std::string>& domains);
    void setValidDomains(int64_t customerId, const std::vector<std::string>& domains);
    void setEdgeOnly(int64_t customerId, bool value);
    void setOpenFileEnabled(int64_t customerId, bool value);
    void setChallengeEnabled(int64_t customerId, bool value);
    void setLastDomainAuthTime(int64_t customerId, int64_t time);
    bool getCustomerBool(int64_t customerId, const std::string& member);
    void getCustomerStringArray(int64_t customerId, const std::string& member,
                                std::vector<std::string>& out);

    // The strings of an array key, appended in order; other elements are skipped with a warning.
    void getStringsInArray(const ArrayKey& key, std::vector<std::string>& out);

    // --- licence-agreement versions (eulaVersions, recentEulaVersions) ---
    // A version's entry holds "time" (the acceptance's time stamp text as the control node
    // returned it), "lastAckTime" (seconds since 1970) and "ackCount". The entry is owned by the
    // dictionary: use it only while holding the lock.
    // Creates eulaVersions and the entry when missing (a member of another kind is replaced).
    DWJsonObject* getEulaVersionData(const std::string& version);
    // Null when there is no entry; never creates.
    DWJsonObject* findEulaVersionData(const std::string& version);
    void setEulaTime(const std::string& version, const std::string& text);
    // Empty when the entry or its "time" is absent.
    std::string getEulaTime(const std::string& version);
    void setEulaLastAckTime(const std::string& version, int64_t timeSec);
    void setEulaAckCount(const std::string& version, int64_t count);
    // Counts one acknowledgement; at maximum the entry is emptied and the version leaves
    // recentEulaVersions, so it is no longer reported.
    void incEulaAckCountAndRemoveFromRecentListIfMaxExceeded(const std::string& version,
                                                             int64_t maximum);

    // --- known-good marker files ---
    void addKnownGoodFile(const std::string& path);
    void removeKnownGoodFile(const std::string& path);

    // --- messages that wait until the agent is online, oldest first ---
    // Keeps at most dlStatListMaxSize (default 500) messages, dropping the oldest DLSTAT report
    // first and the oldest message only when no report is left.
    void onlineOnlyCommandListPushBack(const std::string& message);
    size_t onlineOnlyCommandListSize();
    // Whether an equal message is waiting.
    bool onlineOnlyCommandListContains(const std::string& message);
    // Empty when there is none.
    std::string onlineOnlyCommandListPopFront();

    // --- user settings (user.dat) ---
    // Reads key=value lines; "#" and "[" lines, and lines without "=", are skipped. False when
    // the file cannot be loaded.
    static bool importFile(const std::string& path, std::map<std::string, std::string>& settings);
    // True when user.dat was read into the user-setting keys.
    bool updateUserSettings();
    // Below 0 (indefinitely) or the end time while uploads are paused by the user, else 0; a
    // pause whose end has passed is removed.
    int64_t checkIfUploadsPausedPerUserSetting();
    // Once per installation: an accepted agreement and a legacy install folder without user.dat
    // turn an indefinite pause in user.dat into none.
    void bootstrapOldUserSettings();

    // --- installation identity and installer bookkeeping ---
    // guid.ini in the install folder wins when valid; else the dictionary's GUID (or a new one)
    // is written there. Without a dictionary the escape hatch's install folder is used.
    static std::string initializeGuid(CLIGlobalData* dictionary);
    // The GUID through a once-filled process-wide cache.
    static std::string getStaticGuid();
    DWJsonObject* getInstallerInfoObject(bool create);
    DWJsonObject* getInstallerInfoUrlObject(bool create, const std::string& url);
    bool getInstallerHash(const std::string& url, std::string& hash);
    void setInstallerHash(const std::string& url, const std::string& hash);
    void recordInstallationAttempt(const std::string& url);
    // maxAgeUsec in microseconds; prunes old attempts of every installer URL. True when url's
    // recent attempts reach the limit (never for a limit of 0).
    bool checkInstallationsLimit(const std::string& url, int64_t maxAgeUsec, int64_t limit);

    // The legacy product's install folder, when it exists (_zv_getLegacyInstallPath); tests may
    // install a source of their own (null restores that one).
    using LegacyInstallPathSource = std::function<bool(std::string&)>;
    static void setLegacyInstallPathSource(const LegacyInstallPathSource& source);
    static bool getLegacyInstallPath(std::string& path);

private:
    // client.ini "LocalInterfacePort", or the default when it is outside 1024-65533 (logged).
    int64_t _configuredProxyPort();
    // The array under the key, or null (a member of another kind is logged by the holder).
    DWJsonArray* _getArray(const Key& key);
    void _setCustomerMember(int64_t customerId, const std::string& member, DWJsonData* value);
    static DWJsonArray* _stringArray(const std::vector<std::string>& values);
    void _setEulaMember(const std::string& version, const std::string& member, DWJsonData* value);

    // How many times each text waits in onlineOnlyCommandList: every API call asks whether its
    // install message waits, and a scan of the whole list costs each call hundreds of compares.
    // Counted again from the list when it is not the array or the length last counted (a load
    // or another writer replaced it).
    const std::unordered_map<std::string, size_t>& _onlineOnlyCounts(const DWJsonArray* array);
    void _countOnlineOnly(const DWJsonArray* array, const DWJsonData* element, int change);
    // Drops `excess` messages (limit is the one the warning names).
    void _trimOnlineOnly(DWJsonArray* array, size_t excess, int64_t limit);

    CLIConfig& m_configuration;
    std::unordered_map<std::string, size_t> m_onlineOnlyCounts;
    const DWJsonArray* m_countedArray = nullptr;
    size_t m_countedSize = 0;
    // A list that stays full (the agent offline, or restreams faster than the control plane
    // sends) drops a message on every push: one warning per interval says how many.
    DWLogLimiter m_trimLog;
};
