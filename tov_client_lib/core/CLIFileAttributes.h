// The client's download records and their collection: creating a record for a new download,
// choosing and creating its local file in the cache tree, removing it, setting a complete file
// aside for a second streaming, desktop resume shortcuts, the clean-up after the state file was
// loaded and the cache test of the purge. Log lines go to "DW_JSON_DICTIONARY".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIFileStateGuard.h"
#include "DWFileAttributes.h"
#include "DWFileState.h"

class CLIConfig;
class CLIFileStateGuard;
class CLIGlobalData;
class CLISharedData;
class DWJsonLockingData;

class CLIFileAttributes : public DWFileAttributes {
public:
    // Builds the record over json (ownership passes; null gives an empty record). None of the
    // three is owned.
    CLIFileAttributes(CLIGlobalData* globalData, CLIConfig* configuration,
                      CLISharedData* sharedData, DWJsonObject* json);
    ~CLIFileAttributes() override;

    using DWJsonDictionary::remove;
    // Deletes the file's data on disk (unless "keepPhysicalFileOnDelete") and its ".dwmd", and
    // tells the control plane; the record itself stays.
    void remove();

    // The state named by "status"; S_UNKNOWN for a missing or unknown name.
    const DWFileState& getFileState();
    CLIFileStateGuard& getStateGuard() { return _stateGuard; }

    // A COMPLETE file keeps its counters aside and goes WAITING with "restreaming" set.
    void prepareForRestreaming();
    // Puts the counters back and clears "restreaming".
    void restorePreRestreamingState();
    // Forgets the counters kept aside without putting them back.
    void discardPreRestreamingState();
    // Whether the COMPLETE state a restreaming set aside is still held: until then the file
    // on disk is the complete one.
    bool hasPreRestreamingState();

    bool test(const Key& key);
    void setBool(const Key& key, bool value);

    CLIGlobalData* getGlobalData() const { return _globalData; }
    CLISharedData* getSharedData() const { return _sharedData; }

    // The peers charged with this file's failed hash blocks (by source name, with the count) and
    // the guids and addresses refused for it. In memory for the record's life, never stored: a
    // pause, which ends the download's objects, keeps them. The download manager's thread only.
    struct PeerCharges {
        std::map<std::string, int32_t> charged;
        std::set<std::string> refused;
    };
    PeerCharges& getPeerCharges() { return _peerCharges; }

    // True for names that may become one file or folder name: letters, digits, '-' and '_'.
    static bool isSafeName(const std::string& name);

private:
    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIFileStateGuard _stateGuard;
    DWJsonLockingData _preRestreamingState;
    PeerCharges _peerCharges;
};

class CLIFileCollection : public DWFileCollection {
public:
    using FilePtr = boost::shared_ptr<CLIFileAttributes>;

    CLIFileCollection() = default;
    // Set by the state root before the state file is imported; none is owned.
    void setClientData(CLIConfig* configuration, CLISharedData* sharedData,
                       CLIGlobalData* globalData);

    // The exact key first, then the same URL under CID 0; empty when neither is there.
    FilePtr getFile(const std::string& fileKey);

    // True when the record exists afterwards (new or old); false for a negative CID or an
    // invalid URL. A second add keeps the record but takes the new download options unless the
    // file is COMPLETE.
    bool addFile(const std::string& originUrl, const std::string& url, int32_t cid,
                 int32_t targetSpeed, bool originOnly, bool sequential, int64_t cidUpgradedFrom);
    // Decides, creates and stores the local path of a record that has neither "path" nor
    // "checkToken"; the path always lies in the cache folder unless a proved "checkPath" names
    // the target.
    bool setFilePath(const FilePtr& file);
    // Takes the caller's pointer by reference: a copy would count as another holder. False when
    // someone else still holds the record; true (pointer reset) when it is gone.
    bool removeFile(FilePtr& file, bool deletePhysicalFile);

    void createResumeShortcut(const FilePtr& file);
    void deleteResumeShortcut(const FilePtr& file);
    // Whether the purge may treat the file as cache: its path lies inside the cache folder (or
    // the legacy one), compared by whole path components.
    bool isInCache(const FilePtr& file);

    void postProcessImport() override;
    Item createItem(DWJsonObject* json) override;

private:
    CLIConfig* _configuration = nullptr;
    CLISharedData* _sharedData = nullptr;
    CLIGlobalData* _globalData = nullptr;
};
