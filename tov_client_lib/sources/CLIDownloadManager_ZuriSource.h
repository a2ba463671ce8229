// CLIDownloadManager::ZuriSource: the base of the sources that talk to another agent over one
// Zuri connection (the Driftwing and the Vevedu source), as TCPSource is of those over TCP. It
// owns the connection and the peer's address, takes the peer's payloads within the receive
// budget, tells when the connection has gone silent or never came up, asks the manager's upload
// gate, and at the end parks the connection in the pool or closes it.
//
// Calling order in a subclass:
//   constructor: _openConnection (the source owns the connection from then on)
//   update: _updateBudget -> _receive (each payload to the subclass's handler) -> what the
//           subclass sends -> _connectionDead
//   destructor: _connectionTimes for its log line -> _parkConnection or _closeConnection
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CLIConnectionServices.h"
#include "CLIDownloadManager_Source.h"
#include "CLIZuriSourceFile.h"
#include "DWLog.h"
#include "DWMegaUtils.h"

class CLIMegaSocket;

class CLIDownloadManager::ZuriSource : public CLIDownloadManager::Source {
public:
    // file is not owned and must outlive the source; its Zuri port carries the connection.
    ZuriSource(CLIGlobalData* globalData, CLIZuriSourceFile* file, DWJsonLockingData* configuration,
               int32_t initialSpeed, const boost::shared_ptr<CLIFileAttributes>& record,
               DWClock clock = DWClock());

    // The peer's Zuri address.
    std::string getName() const override { return _address; }
    // The file record's state is DOWNLOADING.
    bool isDownloading() const override;
    bool isPeer() const override { return true; }

    CLIMegaSocket* getConnection() const { return _s; }

protected:
    // What a payload taken from the connection asks of the receive loop: take the next one, stop
    // taking for this pass, or end the source.
    enum class Received { NEXT, STOP, END };
    using PacketHandler = std::function<Received(const std::string& packet, int sequence)>;

    // connection: null to open one to address on the file's Zuri port (which must exist); else
    // it passes to the source (a pooled or switched connection). channel: the subclass's.
    void _openConnection(const DWLog::Channel& channel, const std::string& address, int token,
                         CLIMegaSocket* connection);
    // Hands the payloads received to handle while the receive budget lasts; an empty one is
    // logged and skipped. The budget is looked at before a payload is taken: one taken is
    // acknowledged already and would be lost to the peer. True: the source ends.
    bool _receive(const PacketHandler& handle);
    // The connection's last receive restarts the activity timer; true (logged) when nothing came
    // for silenceUsec, it was not established within connectUsec, or it is past ESTAB.
    bool _connectionDead(int64_t silenceUsec, int64_t connectUsec);
    // The manager's upload gate for this file (share: the limit this upload joins); empty: the
    // upload may go on.
    std::string _uploadRefusal(CLIConnectionServices::Shares share) const;
    // " to '<peer>', result='<state>', openTime=<ms>ms, establishedTime=<ms>", the connection's
    // times for the destructor's log line.
    std::string _connectionTimes() const;
    // Parks the connection in the pool under the file's master version when it is not past
    // ESTAB and the pool takes it (speed and driftwing as the pool keeps them).
    bool _parkConnection(const std::string& master, int32_t speed, bool driftwing);
    // The manager defers the close while its pass over the port's connections runs; without a
    // manager the port closes it at once.
    void _closeConnection();
    // The file's URL for a log line: its user information and query may hold a secret.
    std::string _url() const { return DWMaskUrlForLog(_file->getUrl()); }

    CLIZuriSourceFile* _zuriFile;
    std::string _address;
    CLIMegaSocket* _s = nullptr;

private:
    const DWLog::Channel* _channel = nullptr;
};
