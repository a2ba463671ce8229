// What the download engine asks of its Zuri sources: Driftwing (block requests over a Zuri
// connection; its final class is CLIDriftwingSource) and Vevedu (coded blocks through the
// file's FEC coder; CLIVeveduSource). The factory builds them; the engine drives them as Peers.
#pragma once

#include <string>
#include <vector>

#include "CLIDownloadManager_Source.h"

class CLIDownloadManager::DriftwingSource : public CLIDownloadManager::Source {
public:
    using Source::Source;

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

class CLIDownloadManager::VeveduSource : public CLIDownloadManager::Source {
public:
    using Source::Source;
};
