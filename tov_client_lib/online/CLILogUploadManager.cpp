#include "CLILogUploadManager.h"

#include "CLIGlobalData.h"
#include "DWEvent.h"
#include "DWLog.h"

namespace {
const DWLog::Channel& CH = DWLogCh::CLI_LOG_UPLOAD_MANAGER;
const char* const S_LOGS_FOLDER = "Logs";
constexpr int64_t S_STEP_USEC = 1000000;
}  // namespace

CLILogUploadManager::CLILogUploadManager(CLIProxyManager* proxyManager, CLIGlobalData* globalData)
    : m_uploader(proxyManager, globalData ? globalData->getString(CLIGlobalData::guid) : "") {}

CLILogUploadManager::~CLILogUploadManager() {
    // The loop uses the uploader; the base's own join would come after it is gone.
    stop(true);
}

void CLILogUploadManager::requestUpload(bool resend) {
    DW_LOG_INFO(CH, std::string("Request came in, resend ") + (resend ? "1" : "0"));
    std::lock_guard<std::mutex> guard(m_requestLock);
    if (resend) m_resendRequested = true;
    if (!m_uploadRequested) {
        m_uploadRequested = true;
        // The thread sleeps until a request comes in. Not during a pass: its retry waits end
        // on the same wake-up.
        wake();
    } else {
        DW_LOG_INFO(CH,
                    "There is a log uploading session on going, new uploading request is ignored");
    }
}

void CLILogUploadManager::requestPrune() {
    std::lock_guard<std::mutex> guard(m_requestLock);
    if (m_pruneRequested || m_uploadRequested) return;
    m_pruneRequested = true;
    wake();
}

int64_t CLILogUploadManager::onThreadLoop() {
    std::unique_lock<std::mutex> guard(m_requestLock);
    if (m_pruneRequested && !m_uploadRequested) {
        m_pruneRequested = false;
        DWEventWait(getWakeEvent(), 0);
        guard.unlock();
        DWMutexUnlock(_mutex);
        m_uploader.pruneLogFiles(S_LOGS_FOLDER);
        DWMutexLock(_mutex);
        guard.lock();
    }
    // An upload pass prunes as well.
    m_pruneRequested = false;
    if (!m_uploadRequested) return S_UNTIL_WOKEN;
    // A wake-up from before this pass (the request's own, when it came before the thread first
    // waited) is spent here: left set, it would end the pass's first retry wait as a stop does.
    DWEventWait(getWakeEvent(), 0);
    if (isStopRequested()) return S_UNTIL_WOKEN;
    if (m_resendRequested) {
        DW_LOG_INFO(CH, "Resending log and dump files");
        CLILogUploader::restoreSentFiles(S_LOGS_FOLDER);
        CLILogUploader::restoreSentFiles(DWLog::getDumpDirectory());
        m_resendRequested = false;
    }
    // Neither lock is held during the pass: requests come in meanwhile.
    guard.unlock();
    DWMutexUnlock(_mutex);
    m_uploader.processLogFiles(S_LOGS_FOLDER);
    DWMutexLock(_mutex);
    guard.lock();
    // A resend asked for during the pass makes the next step pass again.
    if (!m_resendRequested) m_uploadRequested = false;
    return m_uploadRequested ? S_STEP_USEC : S_UNTIL_WOKEN;
}
