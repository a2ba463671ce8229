#include "CLIIntegrityStandIns.h"

CLIIntegrityFileDownloader::~CLIIntegrityFileDownloader() = default;
CLIBadSourceFinder::~CLIBadSourceFinder() = default;

using RR = CLIIntegrityFileDownloader::RetryResult;
const RR RR::DOWNLOAD_IN_PROGRESS("Download already in progress");
const RR RR::RETRY_LIMIT_REACHED("Retry limit reached");
const RR RR::RETRYING_DOWNLOAD("Retrying download");
const RR RR::NO_INTEGRITY_FILE_HASH("No integrity file hash");
const RR RR::WAITING_FOR_TIMER("Waiting for timer to retry");
