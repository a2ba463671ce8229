// The client's journal, tov_state.json in the data folder, with its five sections ("files",
// "downloadrequests", "supportresources", "globalData", "cookieJar"). Change records are appended
// until the bytes appended since the last full rewrite make the file StateFullRewriteRatio
// (default 10) times the size of that rewrite; the change that passes the ratio rewrites the file.
#pragma once

#include <cstdint>
#include <string>

#include "DWPersistentData.h"

class CLIConfig;

class CLIPersistentData : public DWPersistentData {
public:
    static constexpr double S_DEFAULT_REWRITE_RATIO = 10.0;

    // Journal at folder + "/tov_state.json"; the configuration is not owned.
    CLIPersistentData(const std::string& folder, const PersistableMap& sections,
                      CLIConfig& configuration);
    ~CLIPersistentData() override;

    // Bytes of the last full rewrite made by this instance (0 before the first one).
    int64_t getBaseSize() const { return m_baseSize; }
    // The base size plus the change records counted since that rewrite.
    int64_t getCurrentSize() const { return m_currentSize; }
    const std::string& getFolder() const { return m_folder; }

protected:
    void onFullSave(const std::string& text) override;
    // Appends the record, or rewrites the whole file once the ratio is passed. An instance that
    // made no full rewrite of its own (it may hold only some of the sections) always appends, so
    // that the sections it does not hold stay in the file.
    bool persistJsonDiff(const DWJsonObject* record, std::string& text) override;
    // After a failed write, such an instance rewrites the file with only its own sections
    // replaced, as a full rewrite of its own would drop the others; the rest rewrite in full.
    bool recoverFileBehind() override;

private:
    double _rewriteRatio();

    std::string m_folder;
    CLIConfig& m_configuration;
    int64_t m_baseSize = 0;
    int64_t m_currentSize = 0;
};
