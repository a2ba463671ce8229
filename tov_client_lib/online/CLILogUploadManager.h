// The log-upload thread: idle until asked, then one pass over the log and dump folders (the CL
// list, the uploads, ".upload" to ".sent", stale files deleted) with the embedded uploader.
//
//   requestUpload(resend) --> flags, under the request lock, and a wake-up --> the next step: a
//   resend first turns ".sent" back into ".upload"; the pass runs with no lock held, so a
//   request never waits for an upload. A request during a pass is dropped; a resend during one
//   makes one more pass, 1 s after it. Between requests the thread sleeps until woken.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "CLILogUploadRequester.h"
#include "CLILogUploader.h"

class CLIGlobalData;
class CLIProxyManager;

class CLILogUploadManager : public CLILogUploadRequester {
public:
    // The proxy manager may be null; the installation GUID is read from the global data once.
    CLILogUploadManager(CLIProxyManager* proxyManager, CLIGlobalData* globalData);
    ~CLILogUploadManager() override;
    CLILogUploadManager(const CLILogUploadManager&) = delete;
    CLILogUploadManager& operator=(const CLILogUploadManager&) = delete;

    void requestUpload(bool resend) override;
    void requestPrune() override;

protected:
    int64_t onThreadLoop() override;

private:
    std::mutex m_requestLock;
    bool m_uploadRequested = false;
    bool m_resendRequested = false;
    bool m_pruneRequested = false;
    CLILogUploader m_uploader;
};
