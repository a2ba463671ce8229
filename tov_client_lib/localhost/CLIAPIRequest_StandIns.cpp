// Stand-ins for the API handlers not written yet: each answers that its function is not
// available. Delete a line when the real handler lands in its own file.
#include "CLIAPIRequest.h"

namespace {
void notAvailable(CLIAPIRequest::ApiCallContext& c) {
    c.reply.replace("error", new DWJsonString("Function not available."));
}
}  // namespace

// ---- download and file functions: replaced by CLIAPIRequest_Download.cpp and _Files.cpp ----
void CLIAPIRequest::downloadFile(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::serveFile(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::pauseFile(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::openFile(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::deleteFile(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::deleteFileEx(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::getFileAttributes(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::setFileAttribute(ApiCallContext& c) {
    notAvailable(c);
}

// ---- client, settings, control, prompt and URL-set functions: replaced by
// CLIAPIRequest_Client.cpp, _Prompts.cpp and _UrlSets.cpp ----
void CLIAPIRequest::ping(ApiCallContext& c) {
    c.reply.replace("pong", new DWJsonBool(true));
}
void CLIAPIRequest::getClientAttributes(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::updateUserSettings(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::getPerformanceAttributes(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::runPeriodicTasks(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::checkForLegacyRollback(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::uninstall(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::control(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::promptEULA(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::promptEnableUploads(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::getEulaSelectionStatus(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::getEnableUploadsSelectionStatus(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::registerUrl(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::getPathSelectionStatus(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::createUrlSet(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::getUrlSet(ApiCallContext& c) {
    notAvailable(c);
}
void CLIAPIRequest::closeUrlSet(ApiCallContext& c) {
    notAvailable(c);
}
