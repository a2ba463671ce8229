// What the download engine asks of its Zuri sources: Driftwing (block requests over a Zuri
// connection; its final class is CLIDriftwingSource) and Vevedu (coded blocks through the
// file's FEC coder; CLIVeveduSource). Both stand on ZuriSource, which owns their connection.
// The factory builds them; the engine drives them as Peers.
#pragma once

#include <string>
#include <vector>

#include "CLIDownloadManager_ZuriSource.h"

class CLIDownloadManager::DriftwingSource : public CLIDownloadManager::ZuriSource {
public:
    using ZuriSource::ZuriSource;

    // The destructor then parks its Zuri connection in the pool.
    virtual void setForReuse() = 0;
    // Sends bitmaps of verified hash blocks to the peer.
    virtual void sendHASVectors(const std::vector<std::string>& vectors) = 0;
    // What the file's rebalancing asks: open the scheduler state and start asking for blocks
    // (false: not now), then handle the packets received (switching: the source took over a
    // Zuri connection and has not finished switching it; true: the source should end).
    virtual bool _startDownloading() { return false; }
    virtual bool _processRecv(bool switching) {
        (void)switching;
        return false;
    }
    virtual bool isSwitchPending() const { return false; }
};

class CLIDownloadManager::VeveduSource : public CLIDownloadManager::ZuriSource {
public:
    using ZuriSource::ZuriSource;
};
