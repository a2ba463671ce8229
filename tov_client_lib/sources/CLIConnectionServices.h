// What the connection pool and the TCP sources ask of the download manager's thread: its event
// set, the deferred close of TCP sockets, the Zuri calls and the version switches of peer
// connections. The download manager implements it; tests hand in a fake over a real event set.
//
// Download manager's thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

class CLIFileAttributes;
class CLIMegaSocket;
struct DWNetEventSetEntry;
struct DWNetTcpSocket;

class CLIConnectionServices {
public:
    virtual ~CLIConnectionServices();

    // Registers the socket in the manager's event set; the entry is the manager's and waits for
    // nothing until DWNetEventSetUpdateEntry sets its events.
    virtual DWNetEventSetEntry* addTCPSocketEntry(DWNetTcpSocket* socket) = 0;
    virtual void removeTCPSocketEntry(DWNetEventSetEntry* entry) = 0;
    // Takes the socket: sends the farewell (may be empty) on its next pass, then closes it.
    virtual void closeTcpSocket(DWNetTcpSocket* socket, const std::string& farewell) = 0;
    virtual void closeMegaSocket(CLIMegaSocket* socket) = 0;

    // Whether a peer's switch of a connection to another file version is acceptable; every
    // refusal is logged by the manager.
    virtual bool validateSourceSwitch(const std::string& version, bool isDriftwing,
                                      const std::string& masterVersion) = 0;
    // Hand an idle peer connection to a new source of the version's file. True: the socket is
    // the new source's. False: the caller keeps it (and closes it).
    virtual bool switchDriftwingSource(const std::string& version, const std::string& masterVersion,
                                       CLIMegaSocket* socket) = 0;
    virtual bool switchDwpSource(const std::string& version, const std::string& peerAddress,
                                 const std::string& masterVersion, DWNetTcpSocket* socket) = 0;
    // kind: 0 request, 1 accept, 2 rejection. The queued packet's sequence number, or -1 when
    // nothing was queued.
    virtual int32_t sendDriftwingSWITCH(CLIMegaSocket* socket, const std::string& version,
                                        int kind) = 0;
    // The share limit a source counts in when it starts uploading.
    enum class Shares { NONE, DWP, DRIFTWING };
    // The manager's one upload gate: why the file's bytes may not go to a peer now (a refusal
    // text of the peer protocol), or empty. joining: the limit of the source about to start
    // uploading (it is counted there already); NONE for one that uploads already.
    virtual std::string uploadRefusal(const boost::shared_ptr<CLIFileAttributes>& file,
                                      Shares joining) = 0;
    // chunkToken -1: none. Whether the STOP was queued.
    virtual bool sendVeveduStopForVersion(const std::string& version, CLIMegaSocket* socket,
                                          int chunkToken) = 0;
    // The manager reads body bytes ahead for its readable sockets (TCPSource::ReceiveAhead): a
    // source then leaves such bytes for the next wait.
    virtual bool receivesAhead() const { return false; }
    // A source that had bytes read ahead goes (its address may be in the manager's list).
    virtual void forgetReceiveAhead(const void* /*source*/) {}
    // Returns once the receives ahead still running on the workers have ended (their sources
    // may then take, drop or buffer the bytes, and close the connection).
    virtual void finishReceiveAhead() {}
};
