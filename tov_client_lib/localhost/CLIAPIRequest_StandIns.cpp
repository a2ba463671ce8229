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
