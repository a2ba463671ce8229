#include "CLIDownloadErrors.h"

#include <cerrno>

#include "DWFileAttributes.h"

namespace {

void writeError(DWFileAttributes& attributes, int64_t code, const char* text,
                const CLIDownloadSubError& subError) {
    attributes.setInt64(DWFileAttributes::S_ERROR, code);
    attributes.setInt64(DWFileAttributes::S_SUBERROR, subError.getId());
    // No separator: the category text ends with its own full stop.
    attributes.setString(DWFileAttributes::S_ERRORSTRING,
                         subError.getId() == 0 ? std::string(text) : text + subError.getText());
}

}  // namespace

CLIDownloadSubError::CLIDownloadSubError(List& list, unsigned int id, const std::string& text)
    : DWEnumerationWithId<unsigned int>(id, text) {
    list.push_back(this);
}

#define CLI_SUB_ERROR_LIST(Category)                         \
    CLIDownloadSubError::List& Category::SubError::_list() { \
        static List list;                                    \
        return list;                                         \
    }
CLI_SUB_ERROR_LIST(CLIErrorUnexpectedResponse)
CLI_SUB_ERROR_LIST(CLIErrorContentVerificationError)
CLI_SUB_ERROR_LIST(CLIErrorConnectivityError)
CLI_SUB_ERROR_LIST(CLIErrorDiskError)
CLI_SUB_ERROR_LIST(CLIErrorDeletionInProgress)
CLI_SUB_ERROR_LIST(CLIErrorNotFound)
CLI_SUB_ERROR_LIST(CLIErrorForbidden)
#undef CLI_SUB_ERROR_LIST

// --- 10 ---
using UR = CLIErrorUnexpectedResponse::SubError;
const UR UR::S_UNEXPECTED_RESPONSE(0, "Received an unexpected HTTP response");
const UR UR::S_MISSING_RANGE_HEADER(1, "Missing Range Header");
const UR UR::S_MISSING_RANGE_HEADER_PROXY(2,
                                          "Missing Range Header. Possible proxy incompatibility");
const UR UR::S_MISSING_CONTENT_LENGTH(3, "Missing content length");
const UR UR::S_MISSING_CONTENT_LENGTH_PROXY(
    4, "Missing content length. Possible proxy incompatibility");
const UR UR::S_UNEXPECTED_FILE_SIZE(5, "Unexpected file Size");
const UR UR::S_UNEXPECTED_FILE_SIZE_PROXY(6,
                                          "Unexpected file Size. Possible proxy incompatibility");
const UR UR::S_INVALID_CONTENT_RANGE(7, "Invalid \"Content-Range\" response header");
const UR UR::S_INVALID_CONTENT_RANGE_PROXY(
    8, "Invalid \"Content-Range\" response header. Possible proxy incompatibility");
const UR UR::S_INVALID_CONTENT_RANGE_VALUE(9, "Invalid \"Content-Range\" response header");
const UR UR::S_INVALID_CONTENT_RANGE_VALUE_PROXY(
    10, "Invalid \"Content-Range\" response header. Possible proxy incompatibility");
const UR UR::S_SERVICE_UNAVAILABLE(11, "The service is temporarily unavailable");
const UR UR::S_RESPONSE_NOT_RECOGNIZED(12, "Response not recognized.");
const UR UR::S_RESPONSE_NOT_RECOGNIZED_PROXY(
    13, "Response not recognized. Possible proxy incompatibility");
const UR UR::S_MISSING_LOCATION(14, "Missing Location header");
const UR UR::S_MISSING_LOCATION_PROXY(15,
                                      "Missing Location header. Possible proxy incompatibility");
const UR UR::S_INVALID_LOCATION(16, "Invalid Location header value");
const UR UR::S_INVALID_LOCATION_PROXY(
    17, "Invalid Location header value. Possible proxy incompatibility");
const UR UR::S_TOO_MANY_REDIRECTS(18, "Too many HTTP redirects");

void CLIErrorUnexpectedResponse::setAttributes(DWFileAttributes& attributes,
                                               const SubError& subError) {
    writeError(attributes, S_CODE, S_TEXT, subError);
}

// --- 11 ---
using CV = CLIErrorContentVerificationError::SubError;
const CV CV::S_UNABLE_TO_DETERMINE_CORRECTNESS(1, "Unable to determine content correctness");
const CV CV::S_CONTENT_INVALID(2, "Content invalid");

void CLIErrorContentVerificationError::setAttributes(DWFileAttributes& attributes,
                                                     const SubError& subError) {
    writeError(attributes, S_CODE, S_TEXT, subError);
}

// --- 12 ---
using CE = CLIErrorConnectivityError::SubError;
const CE CE::S_SERVER_UNREACHABLE(1, "Server unreachable");
const CE CE::S_REQUEST_TIMEOUT(2, "Request timeout");

void CLIErrorConnectivityError::setAttributes(DWFileAttributes& attributes,
                                              const SubError& subError) {
    writeError(attributes, S_CODE, S_TEXT, subError);
}

// --- 13 ---
using DE = CLIErrorDiskError::SubError;
const DE DE::S_INSUFFICIENT_DISK_SPACE(1, "Insufficient Disk Space");
const DE DE::S_PERMISSION_DENIED(2, "Permission denied");
const DE DE::S_READ_ONLY_ACCESS(
    3, "An attempt was made to write to a file or device opened for read-only access");
const DE DE::S_TOO_MANY_OPEN_FILES(4, "Too many open files");
const DE DE::S_NOT_FOUND(5, "The specified file or directory does not exist or cannot be found");
const DE DE::S_DIFFERENT_DEVICE(6, "An attempt was made to move a file to a different device");

void CLIErrorDiskError::setAttributes(DWFileAttributes& attributes, const SubError& subError) {
    writeError(attributes, S_CODE, S_TEXT, subError);
}

const CLIErrorDiskError::SubError& CLIErrorDiskError::subErrorFromSystemError(int systemError) {
    switch (systemError) {
        case ENOENT:
            return SubError::S_NOT_FOUND;
        case EBADF:
            return SubError::S_READ_ONLY_ACCESS;
        case EACCES:
            return SubError::S_PERMISSION_DENIED;
        case EXDEV:
            return SubError::S_DIFFERENT_DEVICE;
        case EMFILE:
            return SubError::S_TOO_MANY_OPEN_FILES;
        default:
            return SubError::S_INSUFFICIENT_DISK_SPACE;
    }
}

void CLIErrorDiskError::setFromSystemError(int systemError, DWFileAttributes& attributes) {
    setAttributes(attributes, subErrorFromSystemError(systemError));
}

// --- 14 ---
using DP = CLIErrorDeletionInProgress::SubError;
const DP DP::S_DELETION_IN_PROGRESS(0, "Deletion in progress");

void CLIErrorDeletionInProgress::setAttributes(DWFileAttributes& attributes) {
    writeError(attributes, S_CODE, S_TEXT, SubError::S_DELETION_IN_PROGRESS);
}

// --- 15 ---
using NF = CLIErrorNotFound::SubError;
const NF NF::S_FILE_NOT_FOUND(0, "File not found");

void CLIErrorNotFound::setAttributes(DWFileAttributes& attributes) {
    writeError(attributes, S_CODE, S_TEXT, SubError::S_FILE_NOT_FOUND);
}

// --- 16 ---
using FB = CLIErrorForbidden::SubError;
const FB FB::S_ACCESS_DENIED(0, "Access denied");
const FB FB::S_ZERO_FILE_SIZE(1, "Zero file size");
const FB FB::S_EXCESSIVE_HASH_BLOCKS(2, "Excessive hash blocks");
const FB FB::S_AUTHENTICATION_FAILURE(3, "Authentication failure");

void CLIErrorForbidden::setAttributes(DWFileAttributes& attributes, const SubError& subError) {
    writeError(attributes, S_CODE, S_TEXT, subError);
}
