// The download manager's half of the file-serving hand-over: requests come from the local
// interface's locked queue, wait in m_cacheRequestList while no open download has their record,
// move to that download's list when it opens, and end here, their sockets going back to the
// local interface.
#include <algorithm>
#include <memory>
#include <string>

#include "CLICacheRequest.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIFileAttributes.h"
#include "CLILocalhostManager.h"
#include "DW.h"
#include "DWLog.h"
#include "DWNet.h"

namespace {

const DWLog::Channel& S_CH = DWLogCh::CLI_DOWNLOAD_MANAGER;

template <class Sequence, class Value>
bool DWSequenceContains(const Sequence& sequence, const Value& value) {
    return std::find(sequence.begin(), sequence.end(), value) != sequence.end();
}

}  // namespace

void CLIDownloadManager::transferCacheRequests() {
    if (!_localhostManager) return;
    int count = 0;
    // One lock and unlock per request; the lock is never held while a request is worked on.
    while (std::shared_ptr<CLICacheRequest> cacheRequest = _localhostManager->popCacheRequest()) {
        ++count;
        DW_ASSERT(S_CH, cacheRequest->getFile() == NULL);
        DWNetTcpSocket* socket = cacheRequest->getSocket();
        DWNetTcpSocketSetData(socket, static_cast<Peer*>(cacheRequest.get()));
        cacheRequest->setEventSetEntry(addTCPSocketEntry(socket));
        addCacheRequest(cacheRequest);
        File* file = nullptr;
        const auto open = _cidURLFileMap.find(cacheRequest->getFileAttributes()->getKey());
        if (open != _cidURLFileMap.end()) file = dynamic_cast<File*>(open->second.get());
        attachCacheRequestToFile(cacheRequest, file);
        if (cacheRequest->update(true, true)) {
            DW_LOG_INFO(S_CH, "Cache request requested destruction when updating for '" +
                                  cacheRequest->getUrl() + "', closing.");
            closeCacheRequest(cacheRequest, cacheRequest->isResponseComplete());
        }
    }
    if (count > 0) DW_LOG_INFO(S_CH, "Transferred " + std::to_string(count) + " cache request(s).");
}

void CLIDownloadManager::addCacheRequest(const std::shared_ptr<CLICacheRequest>& cacheRequest) {
    DW_ASSERT(S_CH, !DWSequenceContains(m_cacheRequestList, cacheRequest));
    m_cacheRequestList.push_back(cacheRequest);
}

bool CLIDownloadManager::attachCacheRequestToFile(
    const std::shared_ptr<CLICacheRequest>& cacheRequest, File* file) {
    if (!file) return false;
    // The caller's reference may name the list element that goes now.
    const std::shared_ptr<CLICacheRequest> request = cacheRequest;
    m_cacheRequestList.remove(request);
    file->addCacheRequest(request);
    return true;
}

// A streamed download that opens takes the requests that waited for its URL.
void CLIDownloadManager::_attachWaitingCacheRequests(File& file) {
    const std::string url = file.getUrl();
    for (auto it = m_cacheRequestList.begin(); it != m_cacheRequestList.end();) {
        // Taken before attaching unlinks it.
        const std::shared_ptr<CLICacheRequest> cacheRequest = *it++;
        DW_ASSERT(S_CH, cacheRequest->getFile() == NULL);
        if (cacheRequest->getUrl() == url) attachCacheRequestToFile(cacheRequest, &file);
    }
}

void CLIDownloadManager::_updateCacheRequestsTopDown() {
    for (auto it = m_cacheRequestList.begin(); it != m_cacheRequestList.end();) {
        const std::shared_ptr<CLICacheRequest> cacheRequest = *it++;
        DW_ASSERT(S_CH, cacheRequest->getFile() == NULL);
        if (!cacheRequest->update(true, true)) continue;
        DW_LOG_INFO(S_CH, "Cache request requested destruction when updating top-down for '" +
                              cacheRequest->getUrl() + "', closing.");
        closeCacheRequest(cacheRequest, cacheRequest->isResponseComplete());
    }
}

// keepAlive: the connection may carry the next request. Callers pass it only for a response
// that went out whole; a cut response leaves the connection unusable.
void CLIDownloadManager::closeCacheRequest(const std::shared_ptr<CLICacheRequest>& request,
                                           bool keepAlive) {
    // The caller's reference may name a list element that goes below.
    std::shared_ptr<CLICacheRequest> cacheRequest = request;
    if (!cacheRequest) return;
    cacheRequest->setClosing();
    if (File* file = cacheRequest->getFile()) file->_detachCacheRequest(cacheRequest);
    DWNetTcpSocket* socket = cacheRequest->getSocket();
    if (socket) DWNetTcpSocketSetData(socket, nullptr);
    if (DWNetEventSetEntry* entry = cacheRequest->getEventSetEntry()) {
        removeTCPSocketEntry(entry);
        cacheRequest->setEventSetEntry(nullptr);
    }
    DW_ASSERT(S_CH, DWSequenceContains(m_cacheRequestList, cacheRequest));
    m_cacheRequestList.remove(cacheRequest);
    // Sockets returned before and not yet taken have woken the local interface already.
    if (_localhostManager && _localhostManager->transferTcpSocket(socket, keepAlive))
        signalLocalhostManager();
    // No list holds it any more: it ends with the callers' last copies, in this call chain.
    cacheRequest.reset();
}

bool CLIDownloadManager::_destroyOtherPeer(Peer* peer) {
    CLICacheRequest* cacheRequest = dynamic_cast<CLICacheRequest*>(peer);
    if (!cacheRequest) return false;
    DW_LOG_INFO(S_CH, "Cache request requested destruction when updating for '" +
                          cacheRequest->getUrl() + "', closing.");
    closeCacheRequest(cacheRequest->shared_from_this(), cacheRequest->isResponseComplete());
    return true;
}
