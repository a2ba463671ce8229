// The one way tests and benchmarks reach into a download manager they run on their own thread:
// its thread's entry points, one loop pass or parts of one, and the maps and lists the loop
// keeps. The calls that run the thread's code take the manager's (recursive) lock, as the
// thread itself does; the others only read or fill its containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_FileSeam.h"
#include "CLIDownloadManager_Peer.h"
#include "CLIDownloadManager_Source.h"
#include "CLIDownloadManager_Unauthenticated.h"
#include "CLIFileAttributes.h"
#include "CLIMegaPort.h"
#include "CLIObjectFactory.h"
#include "DWData.h"
#include "DWNet.h"

class CLIDownloadManagerTestPeer {
public:
    explicit CLIDownloadManagerTestPeer(CLIDownloadManager& manager) : m(manager) {}
    // The workers the thread's start-up would make.
    void setHashProver(std::unique_ptr<CLIHashProver> prover) { m._hashProver = std::move(prover); }

    // ---- the thread's entry points, under the manager's lock ----
    void startup() {
        locked([this] { m.onThreadStartup(); });
    }
    // One whole loop pass.
    void loopPass() {
        locked([this] { m.onThreadLoop(); });
    }
    void shutdown() {
        locked([this] { m.onThreadShutdown(); });
    }

    // ---- parts of one pass ----
    // The command drain, then every file's pass.
    void filesPass() {
        m._processCommands();
        if (!m._cidURLFileMap.empty()) m._updateFiles();
    }
    // The commands, the files' pass when asked (the loop runs it once a second), then the event
    // phase, which serves the sources' sockets (waiting up to 2 s for an event).
    void eventPass(bool files) {
        m._processCommands();
        if (files && !m._cidURLFileMap.empty()) m._updateFiles();
        m._closeQueuedSockets();
        std::list<DWNetEvent> events;
        const bool haveEvents = DWNetEventSetWait(m._eventSet.get(), 2000, events);
        m._destroyedSockets.clear();
        m._destroyedPeers.clear();
        m._inEventPhase = true;
        if (haveEvents) m._handleEvents(events);
        m._inEventPhase = false;
        m._closeQueuedSockets();
    }
    void processCommands() { m._processCommands(); }
    void updateFiles() { m._updateFiles(); }
    void dispatch(const DWData& message) {
        m._dispatchCommand(CLIDownloadManager::_findCommandRow(message.getStartLine()), message);
    }
    static int row(const std::string& startLine) {
        return CLIDownloadManager::_commandRowNumber(startLine);
    }
    void handleDwpPort() { m.handleDwpPort(); }
    void handleMegaPort() { m.handleMegaPort(); }

    // ---- the open downloads ----
    CLIDownloadManager::File* open(const boost::shared_ptr<CLIFileAttributes>& record) {
        return m._openFile(record);
    }
    void addFile(const std::string& key, std::unique_ptr<CLIDownloadManager::FileSeam> file) {
        m._cidURLFileMap[key] = std::move(file);
    }
    // Under the record's key.
    void addFile(std::unique_ptr<CLIDownloadManager::File> file) {
        locked([&] {
            const std::string key = file->getRecord()->getKey();
            m._cidURLFileMap[key] = std::move(file);
        });
    }
    void removeFile(const std::string& key) {
        locked([&] { m._cidURLFileMap.erase(key); });
    }
    void clearFiles() { m._cidURLFileMap.clear(); }
    size_t fileCount() const { return m._cidURLFileMap.size(); }
    bool hasFile(const std::string& key) const { return m._cidURLFileMap.count(key) != 0; }
    // The sources of the open per-file downloads, file by file.
    std::vector<CLIDownloadManager::Source*> sources() const {
        std::vector<CLIDownloadManager::Source*> found;
        for (const auto& entry : m._cidURLFileMap)
            if (auto* file = dynamic_cast<CLIDownloadManager::File*>(entry.second.get()))
                for (CLIDownloadManager::Source* source : file->getAllSources())
                    found.push_back(source);
        return found;
    }

    // ---- announcements and searches ----
    bool announce(const CLIDownloadManager::AddReason& reason, int32_t completed, int64_t region,
                  const boost::shared_ptr<CLIFileAttributes>& record) {
        return m._addFile(reason, completed, region, record);
    }
    void withdraw(const boost::shared_ptr<CLIFileAttributes>& record) { m._removeFile(record); }
    void throttlerPass() { m._updateMessageThrottler(); }
    size_t throttled() const { return m._messageThrottler.pendingCount(); }
    // The announced versions of the master version (empty when it is not announced).
    std::set<std::string> announcedVersions(const std::string& masterVersion) const {
        const auto found = m._addedMasterVersions.find(masterVersion);
        return found == m._addedMasterVersions.end() ? std::set<std::string>() : found->second;
    }
    // The master version's shared search back-off in microseconds; -1 when it has none.
    int64_t searchBackoff(const std::string& masterVersion) {
        const auto found = m._masterVersionSearchTimes.find(masterVersion);
        return found == m._masterVersionSearchTimes.end() ? -1 : found->second;
    }
    size_t searchBackoffCount() const { return m._masterVersionSearchTimes.size(); }
    // The late search results.
    void storeLate(const DWData& result) { m.storeLateSearchResult(result); }
    std::vector<DWData> lookupLate(const std::string& masterVersion) {
        std::vector<DWData> found;
        m.lookupStoredLateSearchResult(masterVersion, found);
        return found;
    }
    void cleanupLate(const std::string& masterVersion) {
        m.cleanupStoredLateSearchResult(masterVersion);
    }
    size_t lateCount() const { return m._lateSearchResults.size(); }
    // The delayed READDs as the loop pass runs them, on the factory's clock.
    void readdPass() {
        if (m._readdTimer.checkAndRestart(m._factory.now())) m._processReaddQueue();
    }
    void processReaddQueue() { m._processReaddQueue(); }
    void addFiles(const std::string& reason, const std::string& serials, int64_t numSerial,
                  int64_t region) {
        m._addFiles(reason, serials, numSerial, region);
    }
    void clearAdded() { m.clearAdded(); }
    void resumeDownloads() { m._resumeDownloads(); }
    boost::shared_ptr<CLIFileAttributes> validateHelpConnect(const DWData& request,
                                                             const std::string& method) {
        return m.validateHelpConnect(request, method);
    }
    bool checkPeerRatio(const boost::shared_ptr<CLIFileAttributes>& record) {
        return m._checkPeerRatioExceeded(record);
    }

    // ---- cache requests ----
    void wait(const std::shared_ptr<CLICacheRequest>& request) { m.addCacheRequest(request); }
    std::list<std::shared_ptr<CLICacheRequest>>& waiting() { return m.m_cacheRequestList; }
    bool attach(const std::shared_ptr<CLICacheRequest>& request, CLIDownloadManager::File* file) {
        return m.attachCacheRequestToFile(request, file);
    }
    void close(const std::shared_ptr<CLICacheRequest>& request, bool keepAlive) {
        locked([&] { m.closeCacheRequest(request, keepAlive); });
    }

    // ---- connections and ports ----
    void addUnauthenticated(std::unique_ptr<CLIDownloadManager::Peer> peer) {
        m._unauthenticatedList.push_back(std::move(peer));
    }
    size_t unauthenticatedCount() const { return m._unauthenticatedList.size(); }
    // Accepts whose lines the log's limiter holds back, not yet told in a later line.
    uint64_t acceptLinesHeldBack() const { return m._strangerLogs.accepted.heldBack(); }
    // The waiting inbound connection at the index, or null.
    CLIDownloadManager::UnauthenticatedPeer* unauthenticated(size_t index) const {
        if (index >= m._unauthenticatedList.size()) return nullptr;
        auto it = m._unauthenticatedList.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(index));
        return dynamic_cast<CLIDownloadManager::UnauthenticatedPeer*>(it->get());
    }
    // Deletes the waiting inbound connections, as a shut-down does.
    void clearUnauthenticated() {
        locked([this] { m._unauthenticatedList.clear(); });
    }
    // One accept of the DWP port, and the once-a-second update of the waiting connections.
    void accept() {
        locked([this] { m._accept(); });
    }
    void updateUnauthenticated() {
        locked([this] { m._updateUnauthenticatedTopDown(); });
    }
    void closeQueuedSockets() {
        locked([this] { m._closeQueuedSockets(); });
    }
    void setMegaPort(std::unique_ptr<CLIMegaPort> port) { m.m_megaPort = std::move(port); }
    CLIMegaPort* megaPort() const { return m.m_megaPort.get(); }
    DWNetTcpPort* dwpPort() const { return m._dwpPort.get(); }
    bool useNetworkBudgets() const { return m._useNetworkBudgets; }
    int64_t onlineSince() const { return m._onlineSince; }
    // The wait the last pass asked of the event set (microseconds) and what it reported.
    int64_t lastWait() const { return m._lastWaitUsec; }
    size_t lastWaitEvents() const { return m._lastWaitEvents; }

private:
    template <class Body>
    void locked(Body body) {
        DWMutexLock(m._mutex);
        body();
        DWMutexUnlock(m._mutex);
    }

    CLIDownloadManager& m;
};
