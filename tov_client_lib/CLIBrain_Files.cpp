// The brain's walks over the file records, its automatic pause and deferred deletion tables,
// and the state reports.
#include "CLIBrain.h"

#include "DWHttpBroker.h"

void CLIBrain::_handleStateMsg(const std::string&, const std::string&) {}
void CLIBrain::verifyGlobalFileList() {}
void CLIBrain::startFilesBlockedOnHTTP503() {}
void CLIBrain::sendSearchesForCompleteFiles() {}
void CLIBrain::deleteAdminDownloads() {}
void CLIBrain::markFileForDeletion(const FilePtr&, bool) {}
void CLIBrain::scheduleAutoPause(const FilePtr&) {}

CLIBrain::AutoPause::AutoPause(CLISharedData* sharedData, CLIFileCollection* fileCollection,
                               const Clock& clock)
    : _sharedData(sharedData), _fileCollection(fileCollection), _clock(clock) {}
CLIBrain::AutoPause::~AutoPause() = default;
void CLIBrain::AutoPause::setPauseTime(const FilePtr&, int64_t) {}
void CLIBrain::AutoPause::autoPauseFiles() {}
size_t CLIBrain::AutoPause::size() {
    DW_SYNCHRONIZED_METHOD();
    return _pauseTimes.size();
}
bool CLIBrain::AutoPause::hasEntry(const std::string& fileKey) {
    DW_SYNCHRONIZED_METHOD();
    return _pauseTimes.count(fileKey) != 0;
}

CLIBrain::DeleteFile::DeleteFile(CLIFileCollection* fileCollection)
    : _fileCollection(fileCollection) {}
CLIBrain::DeleteFile::~DeleteFile() = default;
void CLIBrain::DeleteFile::setDeleteFlag(const FilePtr&, bool) {}
void CLIBrain::DeleteFile::deleteMarkedFiles() {}
size_t CLIBrain::DeleteFile::size() {
    DW_SYNCHRONIZED_METHOD();
    return _queue.size();
}

CLIBrain::SendStateReport::SendStateReport(CLIGlobalData* globalData, CLIConfig* configuration,
                                           CLIProxyManager* proxyManager)
    : _globalData(globalData), _configuration(configuration), _proxyManager(proxyManager) {}
CLIBrain::SendStateReport::~SendStateReport() {
    for (DWHttpBroker* broker : _brokers) delete broker;
}
void CLIBrain::SendStateReport::addStateMsg(const FilePtr&, const std::string&) {}
void CLIBrain::SendStateReport::sendPendingStateMsgs() {}
