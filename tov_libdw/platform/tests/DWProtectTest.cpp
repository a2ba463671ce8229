/*
 * Checks that DWProtectData and DWUnprotectData turn a secret into marked Base64 text and back,
 * and that anything but a good blob is refused. Both calls depend on a key file in the data
 * folder, which follows XDG_DATA_HOME, so the last test changes keys by pointing that variable
 * elsewhere. Each test protects a secret of its own first, so the tests need no order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "DWProtect.h"
#include "DWStrUtils.h"
#include "DW_Win32.h"
#include "TestLog.h"
#include "TestSupport.h"

namespace {

TEST(DWProtectTest, RoundTripsAndHidesTheClearText) {
    // The explicit length 7 keeps the bytes after the embedded zero, which would otherwise end the
    // string after "a".
    const std::string binary("a\0b\xff\n\"\\", 7);
    const std::string cases[] = {"", "x", "user:secret-password", binary, std::string(5000, 'q')};
    for (const std::string& clear : cases) {
        SCOPED_TRACE(clear.substr(0, 20));
        std::string blob;
        ASSERT_TRUE(DWProtectData(clear, blob));
        EXPECT_TRUE(DWIsProtectedText(blob));
        EXPECT_EQ(0u, blob.find(DW_PROTECT_MARKER));
        // Empty text is found in any string and a lone "x" may turn up in Base64 by chance, so
        // only longer secrets are searched for.
        if (clear.size() > 3) {
            EXPECT_EQ(std::string::npos, blob.find(clear));
        }
        // Base64 text only, so the blob sits in a JSON string without escapes.
        EXPECT_EQ(std::string::npos,
                  blob.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=:",
                      strlen(DW_PROTECT_MARKER)));
        std::string back;
        ASSERT_TRUE(DWUnprotectData(blob, back));
        EXPECT_EQ(clear, back);
        // Same secret, same blob: a journal comparing two saves must see no change.
        std::string again;
        ASSERT_TRUE(DWProtectData(clear, again));
        EXPECT_EQ(blob, again);
    }
    std::string a, b;
    ASSERT_TRUE(DWProtectData("secret1", a));
    ASSERT_TRUE(DWProtectData("secret2", b));
    EXPECT_NE(a, b);
}

TEST(DWProtectTest, KeyFileIsPrivateToTheUser) {
    std::string blob;
    ASSERT_TRUE(DWProtectData("x", blob));
    const std::string path = DWProtectKeyPath();
    EXPECT_EQ(DWGetDataFolder() + "/tov_protect.key", path);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so only exactly 0600
    // passes.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
}

TEST(DWProtectTest, TextThatIsNoGoodBlobFailsCleanly) {
    DWTestLog::captureAll();
    std::string good;
    ASSERT_TRUE(DWProtectData("a fine secret", good));
    std::string flipped = good;
    char& c = flipped[flipped.size() / 2];
    c = c == 'A' ? 'B' : 'A';
    const std::string marker = DW_PROTECT_MARKER;
    const std::string cases[] = {
        "",
        "plain password",
        marker,
        marker + "!!!!",
        marker + DWStringToBase64("too short"),
        flipped,
        good.substr(0, good.size() - 4),
        good + "AAAA",
        good + "\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // Starts non-empty to show that a failed call clears the output.
        std::string clear = "stale";
        EXPECT_FALSE(DWUnprotectData(text, clear));
        EXPECT_EQ("", clear);
    }
    EXPECT_FALSE(DWTestLog::capturedWith("not protected").empty());
    EXPECT_FALSE(DWTestLog::capturedWith("damaged").empty());
}

// A blob made under one user's key does not open under another key.
TEST(DWProtectTest, BlobOfAnotherKeyFails) {
    std::string blob;
    ASSERT_TRUE(DWProtectData("cross-user secret", blob));
    // The variable must already be set, as a string cannot be built from a null pointer.
    const std::string saved = getenv("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", DWTest::makeTempDir("otheruser").c_str(), 1);
    std::string clear;
    // Only EXPECT is used until the variable is restored: a failed ASSERT would return at once and
    // leave later tests on the other folder.
    EXPECT_FALSE(DWUnprotectData(blob, clear));
    std::string other;
    EXPECT_TRUE(DWProtectData("cross-user secret", other));
    EXPECT_NE(blob, other);
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
    EXPECT_TRUE(DWUnprotectData(blob, clear));
    EXPECT_EQ("cross-user secret", clear);
}

}  // namespace
