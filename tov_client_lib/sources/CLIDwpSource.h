// CLIDwpSource: the DWP peer source. Speaks DWP/1.0 (CLIProtocol.h) with one other agent over
// one TCP connection, for one file, in either role, and can swap roles when the peer turns out
// to be further ahead:
//
//   state               entered                                  left
//   OPENINGCONNECT      made to connect; CONNECT sent            "Authorized" (+ WrappedData)
//                                                                -> DOWNLOADING; a GETDATA ->
//                                                                UPLOADING; anything else ends
//   OPENINGHELPCONNECT  made to help-connect; "Authorized" sent  the first GETDATA -> UPLOADING
//   DOWNLOADING         authorized; a peer's help-connect        a GETDATA inside our progress
//                       accepted; a reversal                     -> UPLOADING (the peer reversed)
//   UPLOADING           the peer's CONNECT or switch accepted    a GETDATA beyond our progress
//                                                                from a peer more than one hash
//                                                                block ahead while our file is
//                                                                DOWNLOADING -> DOWNLOADING
//   SWITCHING           SWITCH sent on a pooled connection       "Authorized" -> DOWNLOADING;
//                                                                "Declined" or time-out ends
//
// The source ends when update returns true. Only its destruction hands an idle connection on:
// to a new source of another file version (an accepted switch) or into the connection pool
// (reuse); every other end closes it, with the farewell "reset in '<STATE>'" unless a GETDATA is
// being answered. A refusal ("AUTH_STATUS" with the reason) is always the last message sent.
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIDownloadManager_Sources.h"
#include "CLIPeerSourceFile.h"

class CLIGlobalData;

// What the DWP source asks of its per-file download beyond the TCP source's needs.
class CLIDwpSourceFile : public virtual CLIPeerSourceFile {
public:
    virtual int32_t getCustomerId() const = 0;
    // 0 or less until the integrity metadata gives one.
    virtual int64_t getHashBlockSize() const = 0;
    // One hash block; one verified before passes at once.
    virtual bool verifyHashblock(int32_t index) = 0;
    // The file reschedules its sources at its next pass.
    virtual void rescheduleSoon() = 0;
    // The file holds the peer's bytes to blame for a failed hash block: its source ends.
    virtual bool refusesPeer(const std::string&) const { return false; }
};

class CLIDwpSource final : public CLIDownloadManager::DWPSource {
public:
    enum State {
        CLINDLM_INVALID,
        CLINDLM_OPENINGCONNECT,
        CLINDLM_OPENINGHELPCONNECT,
        CLINDLM_DOWNLOADING,
        CLINDLM_UPLOADING,
        CLINDLM_SWITCHING,
    };
    static const char* getStateName(State state);

    // What ended a peer source's transfer (CLITransferStatus.h).
    using Status = CLIDwpTransferStatus;

    static constexpr int64_t S_TIMEOUT_USEC = 10000000;
    static constexpr int64_t S_DEFAULT_SWITCH_TIMEOUT_MS = 5000;
    static constexpr size_t S_MAX_IN_FLIGHT = 2;
    // The least a range asked for is its file's hash block, up to this.
    static constexpr int64_t S_MAX_LEAST = 4 * 1024 * 1024;
    // At most this many passes follow an update's first one for requests already buffered.
    static constexpr int S_MAX_BUFFERED_PASSES = 8;
    // At most this much of a GETDATA's body is handed to the file in one pass (it sends from the
    // file in 64 KiB pieces as far as the socket takes them).
    static constexpr int64_t S_MAX_SEND_STEP = 16 * 1024 * 1024;

    // peer: "<guid>(TCP4:<address>)". socket: null to connect (uploader: a help-connect), else
    // the connection, which passes to the source (switching: SWITCH on a pooled connection,
    // uploader: the peer's CONNECT or an accepted switch, neither: the peer's help-connect).
    // A connection that cannot be opened leaves the source without a socket; its first update
    // ends it.
    CLIDwpSource(CLIGlobalData* globalData, CLIDwpSourceFile* file, const std::string& peer,
                 DWNetTcpSocket* socket, DWJsonLockingData* configuration, bool uploader,
                 bool switching, int32_t initialSpeed,
                 const boost::shared_ptr<CLIFileAttributes>& record, DWClock clock = DWClock());
    ~CLIDwpSource() override;

    void test() override;
    bool update(bool readable, bool writable) override;
    std::string getName() const override { return _peer; }
    bool isUploading() const override { return _state == CLINDLM_UPLOADING; }
    bool isDownloading() const override { return _state == CLINDLM_DOWNLOADING; }
    bool isPeer() const override { return true; }
    void stopDownloading() override {}
    // Downloading with nothing asked: no DATA will come to update it.
    bool waitsForRange() const override {
        return _state == CLINDLM_DOWNLOADING && _requestList.empty();
    }
    std::unique_ptr<DWProxyConnector> createConnector(bool direct) override;
    void setForReuse() override;
    // The destructor hands the connection to a new source of the version's file.
    void setForSwitch(const std::string& version);

    State getState() const { return _state; }
    bool isSetForReuse() const { return _reuse; }
    const std::string& getSwitchVersion() const { return _switchVersion; }

private:
    // A DATA body that its head matched to the front request goes to the file as it comes.
    bool _bodyGoesToFile() const override;
    // One pass; true: the source ends.
    bool _pass();
    bool _checkTimeouts(int64_t now);
    // A framed head; true: the source ends. A refusal text ends it after it was sent.
    bool _act(std::string& refusal);
    bool _onAuthStatus();
    bool _onGetData(std::string& refusal);
    void _onData(std::string& refusal);
    bool _onSwitch();
    void _sendBody();
    void _requestRanges(int64_t now);

    // The manager's upload gate; joining: this source would start uploading.
    std::string _uploadRefusal(bool joining) const;
    void _sendAuthorization(bool declined);
    void _changeState(State newState);
    void _reset();
    void _handOver();

    std::string _url() const;

    CLIDwpSourceFile* _dwpFile;
    std::string _peer;
    State _state = CLINDLM_INVALID;
    int64_t _createTime;
    bool _reuse = false;
    std::string _switchVersion;
    // A GETDATA's answer was finished in this update (see update).
    bool _answerDone = false;
};
