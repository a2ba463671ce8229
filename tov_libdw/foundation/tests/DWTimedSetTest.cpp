/*
 * Checks the age order that DWTimedSet and DWTimedMap keep: a new key goes to the front, begin()
 * is the youngest and oldestKey() the next to be evicted. In the map, touch makes a key the
 * youngest again, while a repeated insert changes nothing. Death tests cover calls that break a
 * precondition.
 */
#include "DWTimedSet.h"

#include <gtest/gtest.h>

#include <string>

#include "DWTimedMap.h"
#include "TestLog.h"

TEST(DWTimedSetTest, RepeatedInsertNeitherRefreshesNorMoves) {
    DWTimedSet<int> set;
    for (int key : {1, 2, 3}) EXPECT_TRUE(set.insert(key).second);
    auto again = set.insert(1);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(1, *again.first);
    EXPECT_EQ(3u, set.size());
    EXPECT_EQ(1, set.oldestKey());

    DWTimedMap<std::string, int64_t> map;
    map.insert("a", 1);
    map.insert("b", 2);
    // The refused insert returns an iterator to the entry already there, so its value is still 1
    // and not 99.
    auto repeated = map.insert("a", 99);
    EXPECT_FALSE(repeated.second);
    EXPECT_EQ(1, repeated.first->second);
    EXPECT_EQ("a", map.oldestKey());
}

TEST(DWTimedSetTest, SetEraseAndBoundedEviction) {
    DWTimedSet<int> set;
    EXPECT_FALSE(set.erase(7));  // empty set
    set.insert(7);
    set.insert(8);
    EXPECT_TRUE(set.erase(7));
    EXPECT_FALSE(set.erase(7));
    EXPECT_FALSE(set.contains(7));
    EXPECT_TRUE(set.contains(8));
    EXPECT_EQ(8, set.oldestKey());

    // A block sender's bound: erase the oldest before inserting once 1,024 keys are held.
    set.clear();
    EXPECT_TRUE(set.empty());
    for (int block = 0; block < 3000; ++block) {
        // Evicting before inserting keeps the size from ever passing 1024. Block 1024 is the first
        // to push one out, block 0, and at the end 1976 to 2999 remain.
        if (set.size() >= 1024) set.erase(set.oldestKey());
        set.insert(block);
    }
    EXPECT_EQ(1024u, set.size());
    EXPECT_EQ(3000 - 1024, set.oldestKey());
    EXPECT_EQ(2999, *set.begin());
}

TEST(DWTimedSetTest, MapTouchFindEraseAndIdleTime) {
    DWTimedMap<std::string, int64_t> map;
    EXPECT_FALSE(map.touch("x"));  // empty map
    for (const char* key : {"v1", "v2", "v3"}) map.insert(key, 0);
    EXPECT_FALSE(map.touch("absent"));
    EXPECT_TRUE(map.touch("v1"));
    EXPECT_EQ("v2", map.oldestKey());
    EXPECT_EQ("v1", map.begin()->first);
    EXPECT_TRUE(map.touch("v1"));  // already the youngest
    EXPECT_EQ("v1", map.begin()->first);

    EXPECT_EQ(map.end(), map.find("absent"));
    auto v3 = map.find("v3");
    ASSERT_NE(map.end(), v3);
    // find gives access to the stored entry itself, so a write through the iterator is seen by the
    // next find.
    v3->second = 17;
    EXPECT_EQ(17, map.find("v3")->second);
    map.erase(v3);
    EXPECT_EQ(map.end(), map.find("v3"));
    EXPECT_EQ(2u, map.size());

    // -1 marks an absent key, since 0 is a valid idle time.
    EXPECT_EQ(-1, map.idleTimeUsec("absent"));
    const int64_t idle = map.idleTimeUsec("v1");
    EXPECT_GE(idle, 0);
    EXPECT_LT(idle, 10000000);

    // With v3 gone and v1 touched, v2 is the oldest and goes first.
    EXPECT_TRUE(map.eraseOldest());
    EXPECT_EQ("v1", map.oldestKey());
    EXPECT_TRUE(map.eraseOldest());
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(-1, map.idleTimeUsec("v1"));
}

TEST(DWTimedSetDeathTest, AssertionsOnMisuse) {
    // With false the map keeps no timers, so asking for an idle time aborts even though the key
    // exists.
    DWTimedMap<std::string, int64_t> untimed(false);
    untimed.insert("k", 1);
    // The statement runs in a child process and the pattern is matched against its stderr, so the
    // log has to be sent there inside the block.
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            untimed.idleTimeUsec("k");
        },
        "Assertion failed, aborting. \\(m_keepTimers\\)");
    DWTimedSet<int> emptySet;
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            emptySet.oldestKey();
        },
        "Assertion failed, aborting. \\(!empty\\(\\)\\)");
    DWTimedMap<int, int> emptyMap;
    EXPECT_DEATH(
        {
            DWTestLog::logToStderr();
            emptyMap.oldestKey();
        },
        "Assertion failed, aborting. \\(!empty\\(\\)\\)");
}

// The engine trims its maps with eraseOldest as long as they are over their bound; on an empty
// map that is a refusal, not a crash.
TEST(DWTimedSetTest, EraseOldestOnAnEmptyMapIsRefused) {
    DWTimedMap<std::string, int64_t> map;
    EXPECT_FALSE(map.eraseOldest());
    map.insert("a", 1);
    map.insert("b", 2);
    map.insert("c", 3);
    map.touch("a");
    // The false returned on the empty map is what ends this loop.
    size_t erased = 0;
    while (map.eraseOldest()) ++erased;
    EXPECT_EQ(3u, erased);
    EXPECT_TRUE(map.empty());
}

static ::testing::Environment* const s_library =
    ::testing::AddGlobalTestEnvironment(new DWTestLog::LibraryEnvironment);
