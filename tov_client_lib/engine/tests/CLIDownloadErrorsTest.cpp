/*
 * Checks what the download error categories write into a file record (code, sub-error id and text)
 * and which disk sub-error a system errno chooses. In the record tests a setter fills a
 * DWFileAttributes and the attributes read back are compared with literals, so a renumbered id or
 * a changed wording fails here. One test walks the category lists themselves without a record, and
 * the last one feeds in the errno of opens that really fail. The log library's environment is
 * registered at the bottom, before the tests run.
 */
#include "CLIDownloadErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "DWFileAttributes.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

using FA = DWFileAttributes;

// Filled by position in read(), so the member order must stay error, sub-error, text.
struct Triple {
    int64_t error;
    int64_t suberror;
    std::string text;
};

Triple read(FA& record) {
    return {record.calc64(FA::S_ERROR), record.calc64(FA::S_SUBERROR),
            record.getString(FA::S_ERRORSTRING)};
}

// Uses EXPECT throughout, so one run reports every part that differs. Failures point into this
// helper, not at the caller, which is why the table test below adds a SCOPED_TRACE.
void expectTriple(FA& record, int64_t error, int64_t suberror, const std::string& text) {
    const Triple got = read(record);
    EXPECT_EQ(error, got.error);
    EXPECT_EQ(suberror, got.suberror);
    EXPECT_EQ(text, got.text);
}

// One record serves the whole test, so each setter must also replace what the one before it left.
// Sub-error 0 gives the category text alone; a higher id has its own text appended straight after
// the category's full stop.
TEST(CLIDownloadErrorsTest, SettersComposeTheTripleWithoutSeparator) {
    FA record;
    CLIErrorForbidden::setAttributes(record, CLIErrorForbidden::SubError::S_ACCESS_DENIED);
    expectTriple(record, 16, 0, "Access denied.");
    CLIErrorForbidden::setAttributes(record, CLIErrorForbidden::SubError::S_ZERO_FILE_SIZE);
    expectTriple(record, 16, 1, "Access denied.Zero file size");
    // The record still holds sub-error 1 and the longer text here; both must go, not just the
    // code.
    CLIErrorNotFound::setAttributes(record);
    expectTriple(record, 15, 0, "File not found.");
    CLIErrorDeletionInProgress::setAttributes(record);
    expectTriple(record, 14, 0, "Deletion in progress.");
    CLIErrorUnexpectedResponse::setAttributes(
        record, CLIErrorUnexpectedResponse::SubError::S_UNEXPECTED_RESPONSE);
    expectTriple(record, 10, 0, "Received an unexpected HTTP response.");
    // Ids 8 and 10 share this text, so only the sub-error number tells them apart.
    CLIErrorUnexpectedResponse::setAttributes(
        record, CLIErrorUnexpectedResponse::SubError::S_INVALID_CONTENT_RANGE_VALUE_PROXY);
    expectTriple(record, 10, 10,
                 "Received an unexpected HTTP response.Invalid \"Content-Range\" response "
                 "header. Possible proxy incompatibility");
    // This category has no id 0: its list starts at 1, so a sub-error text follows the category
    // text.
    CLIErrorContentVerificationError::setAttributes(
        record, CLIErrorContentVerificationError::SubError::S_UNABLE_TO_DETERMINE_CORRECTNESS);
    expectTriple(record, 11, 1,
                 "Content verification failure.Unable to determine content correctness");
    CLIErrorConnectivityError::setAttributes(
        record, CLIErrorConnectivityError::SubError::S_REQUEST_TIMEOUT);
    expectTriple(record, 12, 2, "Connectivity Error.Request timeout");
}

// Ids are what pages compare, so each category's ids and texts are checked against the list the
// pages were written for, in definition order.
TEST(CLIDownloadErrorsTest, EveryCategoryListsItsIdsAndTextsInOrder) {
    struct Category {
        const char* name;
        int64_t code;
        std::string text;
        const CLIDownloadSubError::List& values;
        std::vector<std::pair<unsigned int, std::string>> expected;
    } categories[] = {
        {"UnexpectedResponse",
         CLIErrorUnexpectedResponse::S_CODE,
         CLIErrorUnexpectedResponse::S_TEXT,
         CLIErrorUnexpectedResponse::SubError::getValues(),
         {{0, "Received an unexpected HTTP response"},
          {1, "Missing Range Header"},
          {2, "Missing Range Header. Possible proxy incompatibility"},
          {3, "Missing content length"},
          {4, "Missing content length. Possible proxy incompatibility"},
          {5, "Unexpected file Size"},
          {6, "Unexpected file Size. Possible proxy incompatibility"},
          {7, "Invalid \"Content-Range\" response header"},
          {8, "Invalid \"Content-Range\" response header. Possible proxy incompatibility"},
          {9, "Invalid \"Content-Range\" response header"},
          {10, "Invalid \"Content-Range\" response header. Possible proxy incompatibility"},
          {11, "The service is temporarily unavailable"},
          {12, "Response not recognized."},
          {13, "Response not recognized. Possible proxy incompatibility"},
          {14, "Missing Location header"},
          {15, "Missing Location header. Possible proxy incompatibility"},
          {16, "Invalid Location header value"},
          {17, "Invalid Location header value. Possible proxy incompatibility"},
          {18, "Too many HTTP redirects"}}},
        {"ContentVerificationError",
         CLIErrorContentVerificationError::S_CODE,
         CLIErrorContentVerificationError::S_TEXT,
         CLIErrorContentVerificationError::SubError::getValues(),
         {{1, "Unable to determine content correctness"}, {2, "Content invalid"}}},
        {"ConnectivityError",
         CLIErrorConnectivityError::S_CODE,
         CLIErrorConnectivityError::S_TEXT,
         CLIErrorConnectivityError::SubError::getValues(),
         {{1, "Server unreachable"}, {2, "Request timeout"}}},
        {"DiskError",
         CLIErrorDiskError::S_CODE,
         CLIErrorDiskError::S_TEXT,
         CLIErrorDiskError::SubError::getValues(),
         {{1, "Insufficient Disk Space"},
          {2, "Permission denied"},
          {3, "An attempt was made to write to a file or device opened for read-only access"},
          {4, "Too many open files"},
          {5, "The specified file or directory does not exist or cannot be found"},
          {6, "An attempt was made to move a file to a different device"}}},
        {"DeletionInProgress",
         CLIErrorDeletionInProgress::S_CODE,
         CLIErrorDeletionInProgress::S_TEXT,
         CLIErrorDeletionInProgress::SubError::getValues(),
         {{0, "Deletion in progress"}}},
        {"NotFound",
         CLIErrorNotFound::S_CODE,
         CLIErrorNotFound::S_TEXT,
         CLIErrorNotFound::SubError::getValues(),
         {{0, "File not found"}}},
        {"Forbidden",
         CLIErrorForbidden::S_CODE,
         CLIErrorForbidden::S_TEXT,
         CLIErrorForbidden::SubError::getValues(),
         {{0, "Access denied"},
          {1, "Zero file size"},
          {2, "Excessive hash blocks"},
          {3, "Authentication failure"}}},
    };
    // Runs parallel to categories by index: a category added or moved above needs the same change
    // here.
    const char* texts[] = {"Received an unexpected HTTP response.",
                           "Content verification failure.",
                           "Connectivity Error.",
                           "Disk Error.",
                           "Deletion in progress.",
                           "File not found.",
                           "Access denied."};
    // Codes must run without gaps in table order, from 10 for UnexpectedResponse to 16 for
    // Forbidden.
    int64_t code = 10;
    for (size_t c = 0; c < std::size(categories); ++c) {
        const Category& category = categories[c];
        SCOPED_TRACE(category.name);
        EXPECT_EQ(code++, category.code);
        EXPECT_EQ(texts[c], category.text);
        // ASSERT, because the loop below indexes expected by the size of values; a longer list
        // would read past its end.
        ASSERT_EQ(category.expected.size(), category.values.size());
        for (size_t i = 0; i < category.values.size(); ++i) {
            // Compared by position, not by id: in the lists that start at 1, index 0 holds id 1.
            EXPECT_EQ(category.expected[i].first, category.values[i]->getId());
            EXPECT_EQ(category.expected[i].second, category.values[i]->getText());
        }
    }
}

// Errors without a sub-error of their own, here 0, -1 and EIO, fall back to id 1, the same result
// as for 28.
TEST(CLIDownloadErrorsTest, SystemErrorsChooseTheDiskSubError) {
    struct {
        int systemError;
        int64_t suberror;
        const char* text;
    } cases[] = {
        {2, 5, "Disk Error.The specified file or directory does not exist or cannot be found"},
        {9, 3,
         "Disk Error.An attempt was made to write to a file or device opened for read-only "
         "access"},
        {13, 2, "Disk Error.Permission denied"},
        {18, 6, "Disk Error.An attempt was made to move a file to a different device"},
        {24, 4, "Disk Error.Too many open files"},
        {28, 1, "Disk Error.Insufficient Disk Space"},
        {0, 1, "Disk Error.Insufficient Disk Space"},
        {-1, 1, "Disk Error.Insufficient Disk Space"},
        {EIO, 1, "Disk Error.Insufficient Disk Space"},
    };
    // The numbers pages know are those of the C library everywhere.
    EXPECT_EQ(2, ENOENT);
    // EBADF is also what a write through a descriptor opened only for reading gives, hence the
    // read-only text of sub-error 3.
    EXPECT_EQ(9, EBADF);
    EXPECT_EQ(13, EACCES);
    EXPECT_EQ(18, EXDEV);
    EXPECT_EQ(24, EMFILE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemError);
        // A fresh record for each case: the last four expect the same triple, so a setter that
        // wrote nothing would pass on leftovers.
        FA record;
        CLIErrorDiskError::setFromSystemError(c.systemError, record);
        expectTriple(record, 13, c.suberror, c.text);
    }
}

// The errno of real failed opens, as the per-file download passes them on.
TEST(CLIDownloadErrorsTest, RealFailedOpensMapToTheirSubErrors) {
    const std::string dir = DWTest::makeTempDir("errors");
    // Cleared so that an open that unexpectedly succeeds does not pass on an older error.
    errno = 0;
    // Mode "wb" creates the file but not its folder, so the open fails with ENOENT.
    EXPECT_EQ(nullptr, std::fopen((dir + "/missing/f.bin").c_str(), "wb"));
    FA missing;
    // errno must still be the one from fopen here; keep calls that may change it out of the lines
    // between.
    CLIErrorDiskError::setFromSystemError(errno, missing);
    EXPECT_EQ(5, missing.calc64(FA::S_SUBERROR));

    // The child (nobody when run as root) writes its probe into dir, then fails to create a file
    // in a folder without write permission.
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    // Mode 0555 allows listing and entering but no new entries, so creating a file inside gives
    // EACCES. Root would pass regardless of the mode, hence the child.
    ASSERT_EQ(0, mkdir((dir + "/ro").c_str(), 0555));
    const int childErrno = DWTest::runUnableToRead(dir, [] {
        errno = 0;
        // The relative path relies on the child running with dir as its working directory.
        std::FILE* file = std::fopen("ro/f.bin", "wb");
        if (file != nullptr) {
            std::fclose(file);
            return 0;
        }
        // Handed back as the result, since the child's errno is not visible in this process.
        return errno;
    });
    // Stops on 0, meaning the open worked; the mapping would turn it into "Insufficient Disk
    // Space" and hide the cause.
    ASSERT_GT(childErrno, 0);
    FA readOnly;
    CLIErrorDiskError::setFromSystemError(childErrno, readOnly);
    // The 13 is the disk category's code, which happens to equal EACCES; the errno itself shows
    // only in sub-error 2.
    expectTriple(readOnly, 13, 2, "Disk Error.Permission denied");
}

}  // namespace

// The variable exists for its initialiser, which registers the environment before main starts the
// tests. GoogleTest owns the object and deletes it.
static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
