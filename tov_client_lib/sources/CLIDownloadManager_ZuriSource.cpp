/*
 * Holds what sources with one Zuri connection have in common: opening or adopting it, draining its
 * payloads into a subclass's handler, judging whether it has died, and parking or closing it.
 * _openConnection has to run first, because it sets the channel, address and connection that the
 * other methods use without a check. The file object supplies the port, pool and connection
 * services.
 */
#include "CLIDownloadManager_ZuriSource.h"

#include "CLIFileAttributes.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "CLIPersistentConnectionPool.h"
#include "DW.h"
#include "DWFileState.h"

namespace {
std::string str(int64_t value) {
    return std::to_string(value);
}
}  // namespace

CLIDownloadManager::ZuriSource::ZuriSource(CLIGlobalData* globalData, CLIZuriSourceFile* file,
                                           DWJsonLockingData* configuration, int32_t initialSpeed,
                                           const boost::shared_ptr<CLIFileAttributes>& record,
                                           DWClock clock)
    : Source(globalData, file, configuration, initialSpeed, record, std::move(clock)),
      _zuriFile(file) {}

bool CLIDownloadManager::ZuriSource::isDownloading() const {
    // The states are compared by address, so only the S_DOWNLOADING object itself counts.
    return &m_fileAttr->getFileState() == &DWFileState::S_DOWNLOADING;
}

void CLIDownloadManager::ZuriSource::_openConnection(const DWLog::Channel& channel,
                                                     const std::string& address, int token,
                                                     CLIMegaSocket* connection) {
    _channel = &channel;
    CLIMegaPort* port = _zuriFile->getMegaPort();
    DW_ASSERT(channel, port);
    DW_ASSERT(channel, token >= 0 && token <= 65535);
    _address = address;
    if (connection) {
        _s = connection;
    } else {
        _s = port->openSocket(_address, token);
        DW_ASSERT(channel, _s);
    }
    // Set for an adopted connection as well as for a new one, so that either points at this
    // source.
    _s->m_owner = this;
}

bool CLIDownloadManager::ZuriSource::_receive(const PacketHandler& handle) {
    // Only zero stops the loop; a negative budget means no limit. Nothing here lowers the budget,
    // so the handler has to do it for the payloads it charges.
    while (_recvBudget != 0) {
        std::string packet;
        int sequence = 0;
        if (!_s->recv(packet, sequence)) return false;
        DW_LOG_TRACE(*_channel, "_recvBudget = " + str(_recvBudget));
        if (packet.empty()) {
            DW_LOG_WARN(*_channel, "Received malformed packet from '" + getName() + "', ignoring.");
            continue;
        }
        switch (handle(packet, sequence)) {
            case Received::NEXT:
                break;
            case Received::STOP:
                return false;
            case Received::END:
                return true;
        }
    }
    return false;
}

bool CLIDownloadManager::ZuriSource::_connectionDead(int64_t silenceUsec, int64_t connectUsec) {
    // Done before the verdict, so the timer follows the last receive whatever the outcome.
    _activityTimer.start = _s->getLastRecvUsec();
    const std::string reason = _s->deadReason(_now(), silenceUsec, connectUsec);
    if (reason.empty()) return false;
    DW_LOG_TRACE(*_channel, "Source '" + getName() + reason);
    return true;
}

std::string CLIDownloadManager::ZuriSource::_uploadRefusal(
    CLIConnectionServices::Shares share) const {
    CLIConnectionServices* services = _zuriFile->getConnectionServices();
    // Without a manager the text is not empty, so callers take it as a refusal.
    return services ? services->uploadRefusal(m_fileAttr, share) : "no download manager";
}

std::string CLIDownloadManager::ZuriSource::_connectionTimes() const {
    const int64_t established = _s->getEstablishedUsec();
    // Both times are 0 for a connection that was never established. Created at 1,000,000,
    // established at 1,250,000 and last heard at 4,250,000, it logs 250ms and 3000.
    const int64_t openTime = established ? established - _s->getCreatedUsec() : 0;
    const int64_t establishedTime = established ? _s->getLastRecvUsec() - established : 0;
    return " to '" + getName() + "', result='" + _s->getStateName() +
           "', openTime=" + str(openTime / 1000) +
           "ms, establishedTime=" + str(establishedTime / 1000);
}

bool CLIDownloadManager::ZuriSource::_parkConnection(const std::string& master, int32_t speed,
                                                     bool driftwing) {
    CLIPersistentConnectionPool* pool = _zuriFile->getConnectionPool();
    // The tests run left to right, so the pool is asked last. On false the caller still has the
    // connection and must close it.
    return !master.empty() && _s->getState() <= CLIMegaSocket::ESTAB && pool &&
           pool->saveMega(master, _s, speed, driftwing);
}

void CLIDownloadManager::ZuriSource::_closeConnection() {
    if (CLIConnectionServices* services = _zuriFile->getConnectionServices())
        services->closeMegaSocket(_s);
    else
        _zuriFile->getMegaPort()->closeSocket(_s);
}
