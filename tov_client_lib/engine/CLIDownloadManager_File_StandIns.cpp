// Stand-ins for per-file operations that other changes build; each is the least that lets the
// opening, progress and block input and output run. Drop this file when they land.
#include "CLIConfig.h"
#include "CLIContentHashChecker.h"
#include "CLIDownloadErrors.h"
#include "CLIDownloadManager_File.h"
#include "CLIDownloadVocabulary.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIIntegrityChecker.h"
#include "CLISharedData.h"
#include "DWData.h"
#include "DWHashAlgorithm.h"
#include "DWLog.h"

// stand-in until the response-head headers land
void CLIDownloadManager::File::processContentDispositionHeader(const DWData&) {}

// stand-in until the state reports land
void CLIDownloadManager::File::_sendInitialStateReport() {
    _initialStateReportSent = true;
}
