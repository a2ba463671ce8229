// The local key: made once, kept, readable by this user alone; a file others could read proves
// nothing and is replaced.
#include "CLILocalKey.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

TEST(CLILocalKeyTest, MadeOnceAndReplacedWhenOthersCouldReadIt) {
    const std::string folder = DWTest::makeTempDir("localkey");
    const std::string path = folder + "/tov_local.key";
    const std::string key = CLILocalKey::loadOrCreate(folder);
    ASSERT_EQ(44u, key.size());
    EXPECT_EQ('=', key.back());
    EXPECT_EQ(key, DWTest::readFile(path));
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(key, CLILocalKey::loadOrCreate(folder));

    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    const std::string fresh = CLILocalKey::loadOrCreate(folder);
    EXPECT_EQ(44u, fresh.size());
    EXPECT_NE(key, fresh);
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    DWTest::writeFile(path, "short");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(44u, CLILocalKey::loadOrCreate(folder).size());
    EXPECT_EQ("", CLILocalKey::loadOrCreate(folder + "/missing"));
}

}  // namespace
