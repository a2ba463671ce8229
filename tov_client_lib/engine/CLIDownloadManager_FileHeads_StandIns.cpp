// Stand-in for what the response heads need of the DLSTAT reports; drop it when those land.
#include "CLIDownloadManager_File.h"

// stand-in until the DLSTAT reports and the initiate message land: nothing is sent
void CLIDownloadManager::File::sendInitiateMessageIfNeeded() {}
