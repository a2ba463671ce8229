// The cache requests attached to a per-file download: they share its file handle, are woken
// as its servable progress grows, and go back to the manager when they leave it.
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "CLICacheRequest.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "DW.h"
#include "DWFileState.h"
#include "DWLog.h"
#include "DWStrUtils.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER_FILE;
using FA = DWFileAttributes;
// A request that reads through a handle is woken for no less: reads of at least 8 KiB while
// the download trickles in.
constexpr int64_t S_READ_SIZE = 8192;

}  // namespace

void CLIDownloadManager::File::addCacheRequest(const std::shared_ptr<CLICacheRequest>& request) {
    const boost::shared_ptr<CLIFileHandle> fileHandlePtr = request->getFileHandle();
    if (fileHandlePtr) {
        if (!m_fileHandlePtr) {
            m_fileHandlePtr = fileHandlePtr;
        } else if (m_fileHandlePtr != fileHandlePtr) {
            // Serves of a complete file each open a handle of their own, and several of them
            // may wait for one restream. The download's handle is the one its progress goes
            // through (memory head included), so the request reads through it from now on.
            DW_LOG_INFO(S_CH, "Cache request for '" + _url +
                                  "' reads through the download's file handle from now on.");
            if (fileHandlePtr.use_count() <= 2 && fileHandlePtr->isOpenForServe())
                fileHandlePtr->closeForServe();
        }
    } else if (!m_fileHandlePtr) {
        m_fileHandlePtr = boost::make_shared<CLIFileHandle>();
    }
    request->setFile(this);
    request->setFileHandle(m_fileHandlePtr);
    _cacheRequestList.push_back(request);
}

void CLIDownloadManager::File::_updateCacheRequests() {
    DW_LOG_TRACE(S_CH, "Updating cache requests for '" + _url + "'");
    const int64_t available =
        m_fileAttr->calc64(_disableServableProgress ? FA::S_PROGRESS : FA::S_SERVABLE_PROGRESS);
    const bool complete = &m_fileAttr->getFileState() == &DWFileState::S_COMPLETE;
    // Several requests served at once send their file bytes on the manager's workers together:
    // each update stops at its first file send, the sends run, and a second update takes each.
    DWForkJoin* workers = _manager ? _manager->_receivers.get() : nullptr;
    const bool together = workers && workers->workerCount() > 0 && _cacheRequestList.size() > 1;
    std::vector<std::shared_ptr<CLICacheRequest>> sending;
    const auto updateOne = [&](const std::shared_ptr<CLICacheRequest>& request) {
        if (!request->update(true, true)) return;
        DW_LOG_INFO(S_CH, "Cache request requested self-termination on general update.");
        _manager->closeCacheRequest(request, request->isResponseComplete());
    };
    for (auto it = _cacheRequestList.begin(); it != _cacheRequestList.end();) {
        // Taken before the current one may be closed (which unlinks it).
        const std::shared_ptr<CLICacheRequest> request = *it++;
        const int64_t diff = available - request->getBytesSent();
        const int64_t readSize = request->getFileHandle() ? S_READ_SIZE : 0;
        if (complete || request->hasRange() || diff >= readSize) {
            request->deferFileSends(together);
            updateOne(request);
            request->deferFileSends(false);
            if (together && request->pendingFileSend()) sending.push_back(request);
        } else {
            DW_LOG_TRACE(S_CH, "Not updating cache request because diff '" +
                                   DWFormatByteSize(diff) + "' is less than read size '" +
                                   DWFormatByteSize(readSize) + "'");
        }
    }
    if (sending.empty()) return;
    workers->run(sending.size(), [&sending](size_t i) {
        CLICacheRequest::runFileSend(*sending[i]->pendingFileSend());
    });
    for (const std::shared_ptr<CLICacheRequest>& request : sending) updateOne(request);
}

void CLIDownloadManager::File::_detachCacheRequest(std::shared_ptr<CLICacheRequest> request) {
    DW_ASSERT(S_CH, _manager);
    request->setFile(nullptr);
    _cacheRequestList.remove(request);
    _manager->addCacheRequest(request);
    if (_noRetry && !request->isClosing()) {
        // The file goes for good: the browser gets what this last update can give, and keeps
        // its connection when that was a whole response.
        request->update(true, true);
        _manager->closeCacheRequest(request, request->isResponseComplete());
    }
}
