// The unsafe-operation check: before a download is written to, or a file deleted at, a path the
// caller named, the caller proves that it may write there by putting a challenge token into a
// file at that path.
#include "CLIAPIRequest.h"

#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "DW.h"
#include "DWFile.h"
#include "DWFileState.h"
#include "DWMegaUtils.h"
#include "DWStrUtils.h"

namespace {

const auto& CH = DWLogCh::CLI_API_REQUEST;
using FA = DWFileAttributes;

// The two legacy customers whose sites may be exempt from the challenge.
constexpr int32_t S_LEGACY_CID_A = 50992;
constexpr int32_t S_LEGACY_CID_B = 50993;

// Nothing of the download exists yet: no local file was chosen and no byte arrived.
bool neverStarted(const CLIAPIRequest::FilePtr& file) {
    return file->getString(FA::S_PATH).empty() && file->calc64(FA::S_PROGRESS) == 0 &&
           &file->getFileState() == &DWFileState::S_WAITING;
}

// A download's target folder: it exists and may be written (or it loses its ".part" while the
// challenge will prove it). False (logged, errorMessage set) when the call is refused.
bool downloadFolderUsable(const CLIAPIRequest::FilePtr& file, const std::string& path,
                          bool pathIsDirectory, bool challengeNeeded, std::string& errorMessage) {
    const std::string directory = pathIsDirectory ? path : DWDirTrimLast(path);
    // A challenged caller learns nothing about the folder before it proved it may write
    // there: a missing folder then fails the proof like any other.
    if (!challengeNeeded && !DWDirExists(directory)) {
        errorMessage = "Target directory doesn't exist.";
        DW_LOG_INFO(CH, "Target directory doesn't exist: " + directory);
        return false;
    }
    if ((file->test(FA::S_USE_DOT_PART) || !challengeNeeded) && !DWFileCanWrite(directory)) {
        DW_LOG_INFO(CH, "Permission denied, directory '" + directory + "' not using .part");
        if (!challengeNeeded) {
            errorMessage = "Permission denied, directory.";
            DW_LOG_INFO(CH, "Overwrite permission denied, directory.");
            return false;
        }
        file->setBool(FA::S_USE_DOT_PART, false);
    }
    return true;
}

// Stores the path to prove and, when the challenge is due, its token. True (logged,
// errorMessage set) when no token could be made.
bool issueChallenge(std::string& token, const CLIAPIRequest::FilePtr& file, const std::string& path,
                    const std::string& url, bool challengeNeeded, std::string& errorMessage) {
    file->setString(FA::S_CHECK_PATH, path);
    if (!challengeNeeded) return false;
    token = CLIAPIRequest::makeChallengeToken();
    if (token.empty()) {
        DW_LOG_WARN(CH, "Couldn't make a challenge token for '" + DWMaskUrlForLog(url) + "'");
        errorMessage = "Couldn't create a challenge token.";
        return true;
    }
    file->setString(FA::S_CHECK_TOKEN, token);
    return false;
}

}  // namespace

void CLIAPIRequest::dropRefusedDownload(FilePtr& file) {
    if (!file) return;
    if (!neverStarted(file)) return;  // marked for deletion by the token check already
    const std::string key = file->getKey();
    if (m_services.fileCollection && m_services.fileCollection->removeFile(file, false)) {
        DW_LOG_INFO(CH, "Refused download '" + DWMaskUrlForLog(key) + "' leaves no record");
        return;
    }
    if (file && m_services.brain) m_services.brain->markFileForDeletion(file, true);
}

bool CLIAPIRequest::isLegacyChallengeExempt(const std::string& url, int32_t requestedCid,
                                            const std::string& siteDomainA,
                                            const std::string& siteDomainB) {
    if (requestedCid != S_LEGACY_CID_A && requestedCid != S_LEGACY_CID_B) return false;
    std::string hostPort, path, host;
    int port = 0;
    if (!DWSplitUrl(url, hostPort, path) || !DWSplitHost(hostPort, host, port)) return false;
    const std::string& own = requestedCid == S_LEGACY_CID_A ? siteDomainA : siteDomainB;
    // An empty domain (the default) exempts nothing.
    if ((!siteDomainA.empty() && host == siteDomainA) ||
        (!siteDomainB.empty() && host == siteDomainB))
        return true;
    return !own.empty() && DWEndsWith(host, "." + own);
}

bool CLIAPIRequest::validateUnsafeOperation(std::string& token, const FilePtr& file,
                                            const std::string& path, const ApiFunction& function,
                                            bool pathIsDirectory, std::string& errorMessage) {
    token.clear();
    if (path.empty()) return false;
    const std::string url = file->getString(FA::S_URL);
    const std::string checkToken = file->getString(FA::S_CHECK_TOKEN);
    // A path the caller names always gets the challenge: what the request says about its sender
    // (its User-Agent) is a claim any local page can make.
    bool challengeNeeded = true;

    if (!checkToken.empty())
        return verifyUnsafeOperationToken(file, checkToken, function, errorMessage);

    if (&function == &ApiFunction::downloadFile) {
        if (_legacyChallengeExempt(file, url)) challengeNeeded = false;
        const std::string recordPath = file->getString(FA::S_PATH);
        if (file->test(FA::S_VALID_PATH) || !recordPath.empty()) {
            DW_LOG_INFO(CH, "Already validated '" + DWMaskUrlForLog(url) + "', for path '" +
                                recordPath + "', not validating.");
            return false;
        }
        if (!downloadFolderUsable(file, path, pathIsDirectory, challengeNeeded, errorMessage))
            return true;
    } else if (&function == &ApiFunction::deleteFile) {
        if (file->test(FA::S_DISABLE_CHALLENGE_RESPONSE)) {
            DW_LOG_INFO(CH, "Challenge response disabled when deleting: " + DWMaskUrlForLog(url));
            challengeNeeded = false;
        }
        if (!challengeNeeded && DWFileExists(path) && !DWFileCanWrite(path)) {
            DW_LOG_INFO(CH, "Client doesn't have permission to delete: " + path);
            errorMessage = "Permission denied.";
            return true;
        }
    }
    return issueChallenge(token, file, path, url, challengeNeeded, errorMessage);
}

bool CLIAPIRequest::_legacyChallengeExempt(const FilePtr& file, const std::string& url) {
    CLIConfig& configuration = *m_services.configuration;
    if (!isKnownDownloaderAgent() ||
        !configuration.test(CLIConfig::EnableLegacyChallengeResponse) ||
        !isLegacyChallengeExempt(url, m_requestedCid,
                                 configuration.getString(CLIConfig::LegacySiteDomain50992),
                                 configuration.getString(CLIConfig::LegacySiteDomain50993)))
        return false;
    DW_LOG_INFO(CH, "Disabling challenge response for cid: " + std::to_string(m_requestedCid) +
                        ", url: " + DWMaskUrlForLog(url));
    file->setBool(FA::S_DISABLE_CHALLENGE_RESPONSE, true);
    return true;
}

bool CLIAPIRequest::verifyUnsafeOperationToken(const FilePtr& file, const std::string& expected,
                                               const ApiFunction& function,
                                               std::string& errorMessage) {
    const std::string checkPath = file->getString(FA::S_CHECK_PATH);
    // Every token is tried once.
    file->remove(FA::S_CHECK_TOKEN);
    const bool download = &function == &ApiFunction::downloadFile;
    auto deny = [&](const std::string& message) {
        errorMessage = message;
        // An unproven download must not stay behind; one that never started is dropped by the
        // caller at once.
        if (download && m_services.brain && !neverStarted(file))
            m_services.brain->markFileForDeletion(file, true);
        return true;
    };
    if (!DWFileExists(checkPath)) {
        DW_LOG_WARN(CH, "File '" + checkPath + "' doesn't exist, can't validate token.");
        return deny("Permission denied. Can't validate token (no file)");
    }
    const uint64_t size = DWFileSize(checkPath);
    if (size != expected.size()) {
        DW_LOG_WARN(CH, "File '" + checkPath + "' size " + std::to_string(size) +
                            " doesn't match expected size " + std::to_string(expected.size()));
        return deny("Permission denied. Can't validate token (invalid file size)");
    }
    std::string content;
    if (!DWFileLoad(content, checkPath, expected.size()) || !DWEqualsI(content, expected)) {
        // Neither the expected token nor what the file holds goes to the log.
        DW_LOG_WARN(CH, "File '" + checkPath + "' doesn't contain the expected token.");
        return deny("Permission denied, Can't validate token (invalid token)");
    }
    DW_LOG_INFO(CH, "File '" + checkPath + "' contains valid token, unsafe operation authorized.");
    if (file->getString(FA::S_PATH).empty()) DWFileDelete(checkPath);
    file->setBool(FA::S_VALID_PATH, true);
    return false;
}
