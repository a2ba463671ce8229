#include "CLIIntegrityChecker.h"

CLIIntegrityChecker::~CLIIntegrityChecker() = default;
CLIIntegrityFileDownloader::~CLIIntegrityFileDownloader() = default;
CLIContentHashChecker::~CLIContentHashChecker() = default;
CLIBadSourceFinder::~CLIBadSourceFinder() = default;

const char* CLIIntegrityChecker::HashBlock::stateName(State state) {
    switch (state) {
        case State::Undownloaded:
            return "Undownloaded";
        case State::Downloaded:
            return "Downloaded";
        case State::Verified:
            return "Verified";
    }
    return "";
}

using RR = CLIIntegrityFileDownloader::RetryResult;
const RR RR::DOWNLOAD_IN_PROGRESS("Download already in progress");
const RR RR::RETRY_LIMIT_REACHED("Retry limit reached");
const RR RR::RETRYING_DOWNLOAD("Retrying download");
const RR RR::NO_INTEGRITY_FILE_HASH("No integrity file hash");
const RR RR::WAITING_FOR_TIMER("Waiting for timer to retry");

int CLIContentHashChecker::hashTypeFromName(const std::string& name) {
    if (name == "md5") return 2;
    if (name == "sha1") return 3;
    return 0;
}
