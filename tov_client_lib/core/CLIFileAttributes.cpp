#include "CLIFileAttributes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "DW.h"
#include "DWData.h"
#include "DWFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWProcess.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& CH = DWLogCh::DW_JSON_DICTIONARY;

using FA = DWFileAttributes;

// The most a file name may have, the longest "(N)" a free name can get (a 64-bit counter) and
// the longest ".N.part" setFilePath appends (an int counter).
const size_t S_MAX_NAME = 255;
const size_t S_MAX_COUNTER = sizeof("(18446744073709551615)") - 1;
const size_t S_MAX_DOT_PART = sizeof(".2147483647.part") - 1;

std::string globalString(CLIGlobalData* globalData, const DWJsonDictionary::Key& key) {
    return globalData != nullptr ? globalData->getString(key) : std::string();
}

// The counters a restreaming sets aside, in the order they are moved.
const DWJsonDictionary::Key* const S_RESTREAMING_KEYS[] = {
    &FA::S_TOTALRECV,           &FA::S_PROGRESS,
    &FA::S_UNIQUERECV,          &FA::S_SERVABLE_PROGRESS,
    &FA::S_SENT_SR_DL_COMPLETE, &FA::S_VERIFIEDCONTENTMD5,
    &FA::S_VERIFIEDCONTENTHASH,
};

// The MD5-only members that content hashes replaced.
const DWJsonDictionary::Key* const S_LEGACY_HASH_KEYS[] = {
    &FA::S_CHECK_CONTENT_MD5, &FA::S_CONTENT_MD5_CONTEXT_DATA, &FA::S_CONTENT_MD5_HASHED_OFFSET,
    &FA::S_CONTENT_MD5,       &FA::S_CONTENT_MD5_FAILURE,      &FA::S_CONTENT_MD5_FAILED_TIMES,
};

// True when path is dir itself or lies below it; dir may end with "/".
bool isBelow(const std::string& path, std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
    if (path.size() != dir.size() && path[dir.size()] != '/' && dir != "/") return false;
    // A ".." component could lead back out of the folder.
    std::vector<std::string> parts;
    DWSplitList(parts, path.substr(dir.size()), "/", false, false);
    return std::none_of(parts.begin(), parts.end(),
                        [](const std::string& part) { return part == ".."; });
}

// The longest name a file may get in the cache: room is left for the "(N)" of a taken name and,
// when the file will carry one, the ".N.part" ending.
size_t maxBaseName(CLIFileAttributes& file) {
    return S_MAX_NAME - S_MAX_COUNTER - (file.test(FA::S_USE_DOT_PART) ? S_MAX_DOT_PART : 0);
}

// A streamed file with an integrity version is named after it, two folders down by its first two
// letters. False (logged) when the version cannot be a file name.
bool appendIntegrityFolders(CLIFileAttributes& file, const std::string& integrityVersion,
                            const std::string& url, std::string& path) {
    if (!CLIFileAttributes::isSafeName(integrityVersion)) {
        DW_LOG_WARN(CH, "Refusing unusable integrity version '" + integrityVersion +
                            "' as file name for '" + url + "'");
        return false;
    }
    if (integrityVersion.size() < 2)
        DW_LOG_WARN(CH, "Integrity version is unusably short, but not empty: " + integrityVersion);
    file.setString(FA::S_NAME, integrityVersion);
    path += "/" + std::string(1, DWCharToLower(integrityVersion[0])) + "/" +
            (integrityVersion.size() > 1 ? std::string(1, DWCharToLower(integrityVersion[1]))
                                         : std::string()) +
            "/";
    return true;
}

// Any other file lies below the folders of its URL's host and path, without the last segment;
// ".." and empty segments are dropped.
void appendUrlFolders(const std::string& url, std::string& path) {
    std::string rest = DWToLower(url);
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest.erase(0, scheme + 3);
    const size_t query = rest.find('?');
    if (query != std::string::npos) rest.erase(query);
    rest = DWFileStripName(rest, false, false, 0);
    std::vector<std::string> parts;
    DWSplitList(parts, rest, "/", true, false);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] != ".." && !parts[i].empty())
            path += "/" + DWFileFitName(parts[i], S_MAX_NAME);
    }
    path += "/";
}

// The file name a Content-Disposition header gives, fitted to the cache; empty when it gives
// none.
std::string dispositionName(CLIFileAttributes& file, const std::string& contentDisposition) {
    static const boost::regex S_FILENAME(".*;[\\s]*filename[\\s]*=[\\s]*([^;]*)",
                                         boost::regex::icase);
    boost::smatch match;
    if (!boost::regex_search(contentDisposition, match, S_FILENAME) || !match[1].matched)
        return std::string();
    return DWFileStripName(match[1].str(), true, true, maxBaseName(file));
}

// A header's name takes over from the URL's; a validated "checkPath" then only gives its folder.
void applyContentDisposition(CLIFileAttributes& file, const std::string& url, std::string& path) {
    const std::string contentDisposition = file.getString(FA::S_CONTENT_DISPOSITION);
    if (contentDisposition.empty()) return;
    const std::string name = dispositionName(file, contentDisposition);
    if (name.empty()) {
        DW_LOG_WARN(CH, "Ignoring invalid Content-Disposition header: '" + contentDisposition +
                            "' for '" + url + "'");
        return;
    }
    DW_LOG_INFO(CH, "Overriding file name '" + file.getString(FA::S_NAME) + "' for '" + url +
                        "' with Content-Disposition header value '" + name + "'.");
    file.setString(FA::S_NAME, name);
    const std::string checkPath = file.getString(FA::S_CHECK_PATH);
    if (checkPath.empty()) return;
    const size_t separator = checkPath.find_last_of("\\/");
    if (separator != std::string::npos) {
        file.remove(FA::S_CHECK_PATH);
        path = checkPath.substr(0, separator + 1);
    } else {
        DW_LOG_WARN(CH, "Downloading '" + url +
                            "' with Content-Disposition and validated path, but '" + checkPath +
                            "' doesn't have a path delimiter.");
    }
}

// The target before any ".part": the proved check path, or a free name claimed in directory (also
// returned in claimed, to be given back on failure). Empty (logged) when no name is free.
std::string claimTarget(CLIFileAttributes& file, const std::string& checkPath,
                        const std::string& directory, const std::string& url,
                        std::string& claimed) {
    if (!checkPath.empty()) {
        // The caller proved this target with its token file; no name is claimed in the cache.
        file.remove(FA::S_CHECK_PATH);
        return checkPath;
    }
    // A name from a URL may be longer than the file system allows: it is shortened, with room
    // left for the "(N)" of a taken name and the ".part" ending.
    std::string name = file.getString(FA::S_NAME);
    if (name.find('/') == std::string::npos) name = DWFileFitName(name, maxBaseName(file));
    const std::string path = DWFilePathFromNameAndDirAndUrl(name, directory, url);
    if (path.empty()) {
        DW_LOG_WARN(CH, "No free path in '" + directory + "' for '" + url + "'");
        return path;
    }
    claimed = path;
    return path;
}

// Appends the first free ".part" ending to path, the empty file made. False (logged, the claimed
// name given back) when none could be made.
bool claimDotPart(CLIFileAttributes& file, const std::string& url, const std::string& checkPath,
                  const std::string& claimed, std::string& path) {
    // Claimed like the name: an entry already there, a planted link too, is never opened.
    std::string ext = ".part";
    for (int n = 2; !DWFileCreateNew(path + ext); ++n) {
        if (errno != EEXIST || n > 1000) {
            DW_LOG_WARN(CH, "Couldn't create '" + path + ext + "' for '" + url + "'");
            if (!claimed.empty()) DW_CHECK(CH, DWFileDelete(claimed));
            return false;
        }
        ext = "." + DWIntToString(n) + ".part";
    }
    path += ext;
    file.setString(FA::S_DOT_PART_EXT, ext);
    DW_LOG_INFO(CH, "Creating file for '" + url + "' with .part extension at: " + path);
    if (!checkPath.empty()) DW_CHECK(CH, DWFileDelete(checkPath));
    return true;
}

// Makes the empty, hidden file and stores its path. A target claimed here (a free name or a
// ".part" made with O_EXCL) is that file already: only a caller's proved target is made or
// emptied.
bool createTarget(CLIFileAttributes& file, const std::string& url, const std::string& claimed,
                  const std::string& path, bool madeHere) {
    DW_LOG_INFO(CH, "path set to '" + path + "' for '" + url + "'.");
    if (!madeHere && !DWFileSetLength(path, 0)) {
        // A path that cannot hold a file (a name grown too long by ".part", no permission) is not
        // stored; the claimed name is given back.
        DW_LOG_WARN(CH, "Couldn't create file '" + path + "' for '" + url + "'");
        if (!claimed.empty()) DW_CHECK(CH, DWFileDelete(claimed));
        file.remove(FA::S_DOT_PART_EXT);
        return false;
    }
    DWFileSetHidden(path, true);
    file.setString(FA::S_PATH, path);
    return true;
}

}  // namespace

// --- CLIFileAttributes ---

CLIFileAttributes::CLIFileAttributes(CLIGlobalData* globalData, CLIConfig* configuration,
                                     CLISharedData* sharedData, DWJsonObject* json)
    : DWFileAttributes(json),
      _sharedData(sharedData),
      _globalData(globalData),
      _stateGuard(*this, configuration, globalData) {}

CLIFileAttributes::~CLIFileAttributes() = default;

bool CLIFileAttributes::test(const Key& key) {
    return getData()->test(key.getName());
}

void CLIFileAttributes::setBool(const Key& key, bool value) {
    getData()->setBool(key.getName(), value);
}

bool CLIFileAttributes::isSafeName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

const DWFileState& CLIFileAttributes::getFileState() {
    const std::string name = getString(S_STATUS);
    const DWFileState::Map& states = DWFileState::getMap();
    auto it = states.find(name);
    return it != states.end() ? *it->second : DWFileState::S_UNKNOWN;
}

void CLIFileAttributes::remove() {
    const std::string cachePath = globalString(_globalData, CLIGlobalData::cachePath);
    const std::string path = getString(S_PATH);
    const std::string metadataHash = getString(S_METADATA_HASH);
    const bool keep = test(S_KEEP_PHYSICAL_FILE_ON_DELETE);
    DW_LOG_INFO(CH, "Deleting file at path " + path +
                        ", 'KeepPhysicalFileOnDelete' retrieved as: " + DWBoolToString(keep));

    CLIDownloadManager::sendRemoveFileMessage(*this, _globalData, _sharedData);

    bool deleted = true;
    if (!keep && !path.empty() && DWFileExists(path)) deleted = DWFileDelete(path) && deleted;
    if (!metadataHash.empty()) {
        // The hash comes from the state file and the control plane: it names one file in the
        // cache folder and nothing else.
        if (!isSafeName(metadataHash) || cachePath.empty()) {
            DW_LOG_WARN(CH, "Not deleting integrity file of unusable name '" + metadataHash +
                                "' for " + getKey());
        } else {
            const std::string dwmd = cachePath + "/" + metadataHash + ".dwmd";
            if (DWFileExists(dwmd)) deleted = DWFileDelete(dwmd) && deleted;
        }
    }
    if (!deleted) {
        DW_LOG_WARN(CH, "Couldn't delete file and DWMD for " + getKey() +
                            " removing from our list anyway to preserve existing behavior.");
    }
}

void CLIFileAttributes::prepareForRestreaming() {
    DWAutoLock savedGuard(_preRestreamingState);
    DWAutoLock guard(*this);
    if (&getFileState() != &DWFileState::S_COMPLETE) return;
    DWJsonObject* saved = _preRestreamingState.getJsonObject();
    if (saved != nullptr && !saved->empty()) {
        DW_LOG_WARN(CH,
                    "Called prepareForRestreaming() when we already had saved restreaming "
                    "state! Doing nothing.");
        return;
    }
    for (const Key* key : S_RESTREAMING_KEYS) {
        DWJsonData* value = getJsonClone(*key);
        if (value == nullptr) continue;
        _preRestreamingState.replace(key->getName(), value);
        DWJsonDictionary::remove(*key);
    }
    setBool(S_RESTREAMING, true);
    _stateGuard.transition(DWFileState::S_WAITING);
}

void CLIFileAttributes::restorePreRestreamingState() {
    DWAutoLock savedGuard(_preRestreamingState);
    DWAutoLock guard(*this);
    DWJsonObject* saved = _preRestreamingState.getJsonObject();
    if (saved != nullptr) {
        for (const auto& member : *saved) getData()->replace(member.first, member.second->clone());
    }
    _preRestreamingState.clear();
    DWJsonDictionary::remove(S_RESTREAMING);
}

void CLIFileAttributes::discardPreRestreamingState() {
    _preRestreamingState.clear();
}

bool CLIFileAttributes::hasPreRestreamingState() {
    DWAutoLock savedGuard(_preRestreamingState);
    const DWJsonObject* saved = _preRestreamingState.getJsonObject();
    return test(S_RESTREAMING) && saved != nullptr && !saved->empty();
}

// --- CLIFileCollection ---

void CLIFileCollection::setClientData(CLIConfig* configuration, CLISharedData* sharedData,
                                      CLIGlobalData* globalData) {
    _configuration = configuration;
    _sharedData = sharedData;
    _globalData = globalData;
}

DWJsonDictionaryCollection::Item CLIFileCollection::createItem(DWJsonObject* json) {
    return boost::make_shared<CLIFileAttributes>(_globalData, _configuration, _sharedData, json);
}

CLIFileCollection::FilePtr CLIFileCollection::getFile(const std::string& fileKey) {
    return boost::dynamic_pointer_cast<CLIFileAttributes>(DWFileCollection::getFile(fileKey));
}

bool CLIFileCollection::addFile(const std::string& originUrl, const std::string& url, int32_t cid,
                                int32_t targetSpeed, bool originOnly, bool sequential,
                                int64_t cidUpgradedFrom) {
    const std::string key = FA::makeFileKey(cid, url);
    if (cid < 0) {
        DW_LOG_WARN(CH, "Trying to create a file with an invalid CID '" + DWIntToString(cid) +
                            "', and url '" + url + "'.");
        return false;
    }
    if (!DWNetIsValidUrl(url)) {
        DW_LOG_WARN(CH, "Trying to create a file with an invalid URL '" + url + "', and cid '" +
                            DWIntToString(cid) + "'.");
        return false;
    }
    const std::string name = DWFileNameFromUrl(url);
    FilePtr file = boost::dynamic_pointer_cast<CLIFileAttributes>(getOrCreate(key));
    if (!DW_CHECK(CH, file != nullptr)) return false;
    DWAutoLock guard(*file);
    if (file->getData()->contains(FA::S_CID.getName())) {
        DW_LOG_INFO(CH, "Not adding file '" + key + "'.");
        if (file->getString(FA::S_NAME).empty()) {
            file->setString(FA::S_NAME, name);
            DW_LOG_WARN(CH, "Strange, name for '" + key +
                                "' was empty but file aready exists, name set to '" + name + "'.");
        }
    } else {
        DW_LOG_INFO(CH, "Adding file '" + key + "'.");
        const int64_t port =
            _globalData != nullptr ? _globalData->calc64(CLIGlobalData::proxyPort) : 0;
        file->setInt64(FA::S_CID, cid);
        file->setString(FA::S_URL, url);
        file->setString(FA::S_ORIGINURL, originUrl.empty() ? url : originUrl);
        file->setString(FA::S_NAME, name);
        file->setString(FA::S_LOCALURL, "http://127.0.0.1:" + DWInt64ToString(port) +
                                            "/api?function=serveFile&cid=" + DWIntToString(cid) +
                                            "&url=" + DWUrlEncode(url));
        file->setBool(FA::S_ADDED, false);
        if (cid == 0) file->setBool(FA::S_NEW_DOWNLOAD_MECHANISM, true);
        if (cidUpgradedFrom > 0) file->setInt64(FA::S_CID_UPGRADED_FROM, cidUpgradedFrom);
        file->setString(FA::S_STATUS, DWFileState::S_WAITING.getName());
        file->setInt64(FA::S_TRANS_ID, DWRandom() & 0x7FFFFFFF);
        std::string owner, domain;
        DWCurrentProcessOwner(owner, domain);
        DW_LOG_INFO(CH, "Setting owner of '" + key + "' to '" + owner + "'");
        file->setString(FA::S_OWNER, owner);
    }
    if (&file->getFileState() != &DWFileState::S_COMPLETE) {
        file->setInt64(FA::S_TARGET_SPEED, targetSpeed);
        file->setBool(FA::S_ORIGIN_ONLY, originOnly);
        file->setBool(FA::S_SEQUENTIAL, sequential);
    }
    return true;
}

bool CLIFileCollection::setFilePath(const FilePtr& file) {
    if (!DW_CHECK(CH, file != nullptr)) return false;
    DWAutoLock guard(*file);
    const std::string oldPath = file->getString(FA::S_PATH);
    const std::string checkToken = file->getString(FA::S_CHECK_TOKEN);
    if (!oldPath.empty() || !checkToken.empty()) {
        DW_LOG_INFO(CH, "Not setting path, S_PATH was '" + oldPath + "', and S_CHECK_TOKEN was '" +
                            checkToken +
                            "'. At least one must have been non-blank to fire this message.");
        return false;
    }
    const std::string url = file->getString(FA::S_URL);
    const std::string cachePath = globalString(_globalData, CLIGlobalData::cachePath);
    if (cachePath.empty()) {
        // Without a cache folder the tree below would start at the file system's root.
        DW_LOG_WARN(CH, "No cache folder known, not setting path for '" + url + "'");
        return false;
    }
    std::string path = cachePath;
    const std::string integrityVersion = file->getString(FA::S_INTEGRITY_VERSION);
    if (!integrityVersion.empty() && file->test(FA::S_STREAMED)) {
        if (!appendIntegrityFolders(*file, integrityVersion, url, path)) return false;
    } else {
        appendUrlFolders(url, path);
    }
    DW_CHECK(CH, DWDirCreateRecursive(path));
    if (file->test(FA::S_USE_CONTENT_DISPOSITION)) applyContentDisposition(*file, url, path);

    const std::string checkPath = file->getString(FA::S_CHECK_PATH);
    std::string claimed;  // the empty file that holds the name, made here
    path = claimTarget(*file, checkPath, path, url, claimed);
    if (path.empty()) return false;
    const bool dotPart = file->test(FA::S_USE_DOT_PART);
    if (dotPart && !claimDotPart(*file, url, checkPath, claimed, path)) return false;
    return createTarget(*file, url, claimed, path, dotPart || !claimed.empty());
}

bool CLIFileCollection::removeFile(FilePtr& file, bool deletePhysicalFile) {
    if (!DW_CHECK(CH, file != nullptr)) return true;
    DWAutoLock collectionGuard(getItems());
    const std::string key = file->getKey();
    bool held;
    {
        Item stored = get(key);
        held = stored.get() == file.get();
    }
    if (!held) {
        DW_LOG_WARN(CH, "Unknown race, " + key + " not available for deletion.");
        file.reset();
        return true;
    }
    // The collection and the caller hold one reference each; anyone else is still using it.
    const long useCount = file.use_count();
    if (useCount > 2) {
        DW_LOG_INFO(CH,
                    "Unable to delete file " + key + ", use count = " + DWInt64ToString(useCount));
        return false;
    }
    DW_LOG_TRACE(CH, "Able to delete file " + key + ", use count = " + DWInt64ToString(useCount));
    DWJsonDictionaryCollection::remove(key);
    deleteResumeShortcut(file);
    if (deletePhysicalFile) file->remove();
    file.reset();
    return true;
}

void CLIFileCollection::createResumeShortcut(const FilePtr& file) {
    if (!DW_CHECK(CH, file != nullptr)) return;
    DWAutoLock guard(*file);
    const std::string resumeUrl = file->getString(FA::S_RESUME_URL);
    const std::string resumeName = file->getString(FA::S_RESUME_FILENAME);
    const std::string url = file->getString(FA::S_URL);
    if (resumeUrl.empty() || resumeName.empty() || !DWIsHttpUrl(resumeUrl)) {
        DW_LOG_WARN(CH, "No resume URL set for " + url + ", not creating shortcut.");
        return;
    }
    DWData message("CREATERESUMELINK");
    message.setHeader("resumeFileName", resumeName);
    message.setHeader("resumeUrl", resumeUrl);
    DW_LOG_INFO(CH, "Sending create resume link message to GUIManager for file " + url + ".");
    if (DW_CHECK(CH, _sharedData != nullptr))
        _sharedData->queuePushBack(CLISharedData::S_GUI_MANAGER_QUEUE, message.serialize());
}

void CLIFileCollection::deleteResumeShortcut(const FilePtr& file) {
    if (!DW_CHECK(CH, file != nullptr)) return;
    std::string resumeName;
    {
        DWAutoLock guard(*file);
        resumeName = file->getString(FA::S_RESUME_FILENAME);
        if (resumeName.empty()) return;
        file->remove(FA::S_RESUME_FILENAME);
        file->remove(FA::S_RESUME_URL);
    }
    for (const std::string& key : getKeys()) {
        FilePtr other = boost::dynamic_pointer_cast<CLIFileAttributes>(get(key));
        if (other && other != file && other->getString(FA::S_RESUME_FILENAME) == resumeName) return;
    }
    DW_LOG_INFO(CH,
                "Sending delete resume links message to GUIManager for file " + resumeName + ".");
    DWData message("DELETERESUMELINKS");
    message.setHeaderList("resumeFileNames", {resumeName});
    if (DW_CHECK(CH, _sharedData != nullptr))
        _sharedData->queuePushBack(CLISharedData::S_GUI_MANAGER_QUEUE, message.serialize());
}

bool CLIFileCollection::isInCache(const FilePtr& file) {
    if (!DW_CHECK(CH, file != nullptr)) return false;
    const std::string path = file->getString(FA::S_PATH);
    if (path.empty()) {
        const DWFileState& state = file->getFileState();
        return &state != &DWFileState::S_WAITING && &state != &DWFileState::S_DOWNLOADING &&
               &state != &DWFileState::S_MOVING;
    }
    if (isBelow(path, globalString(_globalData, CLIGlobalData::cachePath))) return true;
    const std::string legacy = globalString(_globalData, CLIGlobalData::legacyCachePath);
    return !legacy.empty() && isBelow(path, legacy);
}

void CLIFileCollection::postProcessImport() {
    std::vector<std::string> keys = getKeys();
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        FilePtr file = boost::dynamic_pointer_cast<CLIFileAttributes>(get(key));
        if (!file) continue;
        DWAutoLock guard(*file);
        const DWFileState& state = file->getFileState();
        if (&state == &DWFileState::S_SEARCHING) {
            file->getStateGuard().transition(DWFileState::S_PAUSED);
        } else if (&state == &DWFileState::S_COMPLETE) {
            file->remove(FA::S_RESUME_FILENAME);
            file->remove(FA::S_RESUME_URL);
        } else if (&state == &DWFileState::S_DOWNLOADING) {
            file->getStateGuard().transition(DWFileState::S_DISCONNECTED);
        }
        file->remove(FA::S_TYPE);

        // Content hashes were MD5-only once; carry the old members over.
        if (file->test(FA::S_CHECK_CONTENT_MD5)) file->setInt64(FA::S_CHECK_CONTENT_HASH_TYPE, 1);
        const std::string context = file->getString(FA::S_CONTENT_MD5_CONTEXT_DATA);
        if (!context.empty()) file->setString(FA::S_CONTENT_HASH_CONTEXT_DATA, context);
        const int64_t offset = file->calc64(FA::S_CONTENT_MD5_HASHED_OFFSET);
        if (offset != 0) file->setInt64(FA::S_CONTENT_HASHED_OFFSET, offset);
        const std::string hash = file->getString(FA::S_CONTENT_MD5);
        if (!hash.empty()) file->setString(FA::S_CONTENT_HASH, hash);
        if (file->test(FA::S_CONTENT_MD5_FAILURE)) file->setBool(FA::S_CONTENT_HASH_FAILURE, true);
        const int64_t failed = file->calc64(FA::S_CONTENT_MD5_FAILED_TIMES);
        if (failed != 0) file->setInt64(FA::S_CONTENT_HASH_FAILED_TIMES, failed);
        for (const DWJsonDictionary::Key* old : S_LEGACY_HASH_KEYS) file->remove(*old);

        const std::string verified = file->getString(FA::S_VERIFIEDCONTENTMD5);
        if (!verified.empty()) file->setString(FA::S_VERIFIEDCONTENTHASH, verified);
    }
}
