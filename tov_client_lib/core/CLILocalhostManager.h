// The local interface's thread: it serves the local HTTP ports and runs the API functions. This
// build has the thread's life only: it keeps its wake-up port open and published under
// "localhostManagerSignalHost", waits on its event set and empties its command queue.
//
// The local HTTP server (CLILocalhostServer) extends this thread with the ports and connections.
//
// Two lists pass connections between it and the download manager's thread, each under the
// hand-over lock: cache requests go to the download manager first in, first out; sockets the
// download manager is done with come back with their keep-alive flag. Until the local server
// exists the thread takes nothing back: returned sockets wait in the list, and whatever is left
// at destruction is closed there.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DWNetOwners.h"
#include "DWThreadObject.h"

class CLIBrain;
class CLICacheRequest;
class CLIConfig;
class CLIFileCollection;
class CLIGlobalData;
class CLIGUIManager;
class CLIProxyManager;
class CLISharedData;
class CLISignal;
class DWSupportResourceCollection;
struct DWNetEventSet;
struct DWNetTcpSocket;

class CLILocalhostManager : public DWThreadObject {
public:
    // Longest wait on the event set per pass, microseconds: also how soon a stop is seen.
    static constexpr int64_t S_WAIT_USEC = 250000;

    // None is owned.
    CLILocalhostManager(CLISharedData* sharedData, CLIGlobalData* globalData, CLIBrain* brain,
                        CLIConfig* configuration, CLIFileCollection* fileCollection,
                        DWSupportResourceCollection* supportResources, CLIGUIManager* guiManager,
                        CLIProxyManager* proxyManager, const std::string& installFolder);
    ~CLILocalhostManager() override;

    struct ReturnedSocket {
        DWNetTcpSocket* socket;
        bool keepAlive;  // true: wait for the next request on it; false: close it
    };

    // Local interface thread: appends a new cache request, then wakes the download manager
    // unless requests were waiting already (it takes every waiting one when it wakes).
    void pushCacheRequest(std::shared_ptr<CLICacheRequest> request);
    // Local interface thread: from holdWakeUps on, a push owes its wake-up instead of sending
    // it, so that the requests of one pass go over together; releaseWakeUps ends that and tells
    // whether a wake-up is owed (the caller sends it).
    void holdWakeUps() { _wakeUpsHeld = true; }
    bool releaseWakeUps();
    // Wakes the download manager: through its thread's event when it waits on one, else by a
    // datagram to its wake-up port.
    void wakeDownloadManager();
    // Download manager thread: the oldest handed-over request, or null.
    std::shared_ptr<CLICacheRequest> popCacheRequest();
    // Download manager thread: gives the socket back to the local interface, which then owns it.
    // True when no other socket was waiting to be taken: only then is the thread to be woken,
    // by the caller (it takes every returned socket at once).
    bool transferTcpSocket(DWNetTcpSocket* socket, bool keepAlive);
    // Local interface thread: every returned socket, oldest first; the caller owns them.
    std::vector<ReturnedSocket> takeReturnedSockets();

protected:
    void onThreadStartup() override;
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    CLISharedData* _sharedData;
    CLIGlobalData* _globalData;
    CLIBrain* _brain;
    CLIConfig* _configuration;
    CLIFileCollection* _fileCollection;
    DWSupportResourceCollection* _supportResources;
    CLIGUIManager* _guiManager;
    CLIProxyManager* _proxyManager;
    std::string _installFolder;
    // Made and ended on the manager's own thread.
    std::unique_ptr<CLISignal> _signal;
    DWNetEventSetPtr _eventSet;
    std::mutex _handOverLock;
    std::deque<std::shared_ptr<CLICacheRequest>> _cacheRequests;
    std::vector<ReturnedSocket> _returnedSockets;
    // The local interface thread's own.
    bool _wakeUpsHeld = false;
    bool _wakeUpOwed = false;
};
