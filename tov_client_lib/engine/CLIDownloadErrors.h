// The errors a page or an application sees of a failed download: seven categories, each with a
// code, a text and its sub-errors. A setter writes the record's "error" (the category code),
// "suberror" (the sub-error id) and "errorstring" (the category text, directly followed by the
// sub-error text unless the id is 0), one member at a time under the record's lock, so a reader
// on another thread may briefly see a new code with an old text. Starting a download clears them
// elsewhere.
//
// Sub-error ids are fixed numbers that pages rely on, not counted; their text is their name.
// For the pairs whose second text ends in "Possible proxy incompatibility" the HTTP source picks
// the second when its connection goes through a proxy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DWEnumeration.h"

class DWFileAttributes;

// A sub-error: its id and text. Each category's values list themselves in definition order.
class CLIDownloadSubError : public DWEnumerationWithId<unsigned int> {
public:
    using List = std::vector<const CLIDownloadSubError*>;
    const std::string& getText() const { return toString(); }

protected:
    // Runs only during static initialisation.
    CLIDownloadSubError(List& list, unsigned int id, const std::string& text);
};

class CLIErrorUnexpectedResponse {
public:
    static constexpr int64_t S_CODE = 10;
    static constexpr const char* S_TEXT = "Received an unexpected HTTP response.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_UNEXPECTED_RESPONSE;                // 0
        static const SubError S_MISSING_RANGE_HEADER;               // 1
        static const SubError S_MISSING_RANGE_HEADER_PROXY;         // 2
        static const SubError S_MISSING_CONTENT_LENGTH;             // 3
        static const SubError S_MISSING_CONTENT_LENGTH_PROXY;       // 4
        static const SubError S_UNEXPECTED_FILE_SIZE;               // 5
        static const SubError S_UNEXPECTED_FILE_SIZE_PROXY;         // 6
        static const SubError S_INVALID_CONTENT_RANGE;              // 7
        static const SubError S_INVALID_CONTENT_RANGE_PROXY;        // 8
        static const SubError S_INVALID_CONTENT_RANGE_VALUE;        // 9: a second check, same text
        static const SubError S_INVALID_CONTENT_RANGE_VALUE_PROXY;  // 10
        static const SubError S_SERVICE_UNAVAILABLE;                // 11
        static const SubError S_RESPONSE_NOT_RECOGNIZED;            // 12
        static const SubError S_RESPONSE_NOT_RECOGNIZED_PROXY;      // 13
        static const SubError S_MISSING_LOCATION;                   // 14
        static const SubError S_MISSING_LOCATION_PROXY;             // 15
        static const SubError S_INVALID_LOCATION;                   // 16
        static const SubError S_INVALID_LOCATION_PROXY;             // 17
        static const SubError S_TOO_MANY_REDIRECTS;                 // 18
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes, const SubError& subError);
};

class CLIErrorContentVerificationError {
public:
    static constexpr int64_t S_CODE = 11;
    static constexpr const char* S_TEXT = "Content verification failure.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_UNABLE_TO_DETERMINE_CORRECTNESS;  // 1
        static const SubError S_CONTENT_INVALID;                  // 2
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes, const SubError& subError);
};

class CLIErrorConnectivityError {
public:
    static constexpr int64_t S_CODE = 12;
    static constexpr const char* S_TEXT = "Connectivity Error.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_SERVER_UNREACHABLE;  // 1
        static const SubError S_REQUEST_TIMEOUT;     // 2
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes, const SubError& subError);
};

class CLIErrorDiskError {
public:
    static constexpr int64_t S_CODE = 13;
    static constexpr const char* S_TEXT = "Disk Error.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_INSUFFICIENT_DISK_SPACE;  // 1, also every unlisted errno
        static const SubError S_PERMISSION_DENIED;        // 2, EACCES
        static const SubError S_READ_ONLY_ACCESS;         // 3, EBADF
        static const SubError S_TOO_MANY_OPEN_FILES;      // 4, EMFILE
        static const SubError S_NOT_FOUND;                // 5, ENOENT
        static const SubError S_DIFFERENT_DEVICE;         // 6, EXDEV
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes, const SubError& subError);
    // The sub-error of a C library error number of a failed file operation.
    static const SubError& subErrorFromSystemError(int systemError);
    static void setFromSystemError(int systemError, DWFileAttributes& attributes);
};

class CLIErrorDeletionInProgress {
public:
    static constexpr int64_t S_CODE = 14;
    static constexpr const char* S_TEXT = "Deletion in progress.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_DELETION_IN_PROGRESS;  // 0
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes);
};

class CLIErrorNotFound {
public:
    static constexpr int64_t S_CODE = 15;
    static constexpr const char* S_TEXT = "File not found.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_FILE_NOT_FOUND;  // 0
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes);
};

class CLIErrorForbidden {
public:
    static constexpr int64_t S_CODE = 16;
    static constexpr const char* S_TEXT = "Access denied.";

    class SubError : public CLIDownloadSubError {
    public:
        static const SubError S_ACCESS_DENIED;           // 0
        static const SubError S_ZERO_FILE_SIZE;          // 1
        static const SubError S_EXCESSIVE_HASH_BLOCKS;   // 2
        static const SubError S_AUTHENTICATION_FAILURE;  // 3
        static const List& getValues() { return _list(); }

    private:
        SubError(unsigned int id, const std::string& text)
            : CLIDownloadSubError(_list(), id, text) {}
        static List& _list();
    };

    static void setAttributes(DWFileAttributes& attributes, const SubError& subError);
};
