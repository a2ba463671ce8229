// Stand-ins for manager operations that other changes build. Drop this file when they land.
#include "CLIDownloadManager.h"
#include "CLIDownloadManager_File.h"

// stand-in until the cache-request hand-over lands: no cache request waits for a file yet
void CLIDownloadManager::_attachWaitingCacheRequests(File&) {}
