// CLIDownloadManager: the download engine thread. Other threads reach it only through these
// static entry points, which touch the record, the global data and the named queues, each
// behind its own lock, and post commands that the manager's thread takes on its next pass.
#pragma once

#include <boost/shared_ptr.hpp>

class CLIConfig;
class CLIFileAttributes;
class CLIGlobalData;
class CLISharedData;

class CLIDownloadManager {
public:
    // The engine's nested families, defined in engine/ and sources/ (a lower folder names them
    // only): the download vocabulary, the connection and source bases, the source kinds.
    class PauseReason;
    class AddReason;
    class SimpleDownloadReason;
    class HttpUpdateResult;
    class Peer;
    class Source;
    class TCPSource;
    class HTTPSource;
    class DWPSource;
    class DriftwingSource;
    class VeveduSource;

    // Starts or resumes the file: offline it goes DISCONNECTED, otherwise DOWNLOAD is posted to
    // "CLIDownloadManager_commandQueue". A null record is logged and ignored.
    static void downloadFile(CLIGlobalData* globalData, CLISharedData* sharedData,
                             CLIConfig* configuration,
                             const boost::shared_ptr<CLIFileAttributes>& file);

    // Posts REMOVEFILE for the file to "CLIOnlineManager_commandQueue" and clears "added"; a
    // file that was never announced sends nothing.
    static void sendRemoveFileMessage(CLIFileAttributes& file, CLIGlobalData* globalData,
                                      CLISharedData* sharedData);
};
