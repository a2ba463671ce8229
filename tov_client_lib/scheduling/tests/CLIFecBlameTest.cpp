#include "CLIFecBlame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t S_HASH_BLOCK = 65536;
constexpr int64_t S_CHUNK = 102400;

const auto S_NONE_PROVED = [](uint32_t) { return false; };

// Chunk c decoded from the symbols of the seeders given.
void decode(CLIFecBlame& blame, int64_t chunk, const std::vector<std::string>& seeders) {
    for (const std::string& seeder : seeders) blame.fed(seeder);
    blame.decoded(chunk * S_CHUNK, S_CHUNK, S_NONE_PROVED);
}

// Each step decodes hash block 0 (chunk 0) from the seeders and then fails or proves it.
TEST(CLIFecBlameTest, TheSoleSeederIsChargedAtOnceSharedOnesByTrust) {
    struct Step {
        std::vector<std::string> seeders;
        bool fails;
        std::vector<std::string> charged;
    };
    struct {
        const char* name;
        std::vector<Step> steps;
        int32_t trustOfA;
    } cases[] = {
        {"alone", {{{"a"}, true, {"a"}}}, -2},
        {"shared three times",
         {{{"a", "b"}, true, {}}, {{"a", "b"}, true, {}}, {{"b", "a"}, true, {}}},
         -6},
        {"shared a fourth time",
         {{{"a", "b"}, true, {}},
          {{"a", "b"}, true, {}},
          {{"a", "b"}, true, {}},
          {{"a", "b"}, true, {"a", "b"}}},
         -8},
        {"proved blocks between",
         {{{"a", "b"}, true, {}},
          {{"a"}, false, {}},
          {{"a", "c"}, false, {}},
          {{"a", "b"}, true, {}},
          {{"a", "b"}, true, {}},
          {{"a", "b"}, true, {"b"}}},
         -6},
        {"trust saved up to its cap",
         {{{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a"}, false, {}},
          {{"a", "b"}, true, {}}},
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIFecBlame blame(S_HASH_BLOCK);
        for (const Step& step : c.steps) {
            decode(blame, 0, step.seeders);
            ASSERT_TRUE(blame.fedInto(0));
            if (step.fails) {
                EXPECT_EQ(step.charged, blame.failed(0));
            } else {
                blame.settle([](uint32_t h) { return h == 0; });
            }
            EXPECT_FALSE(blame.fedInto(0));
        }
        EXPECT_EQ(c.trustOfA, blame.getTrust("a"));
    }
}

// A chunk feeds every hash block it overlaps, never one a proof settled before; the seeders of
// one chunk are not those of the next.
TEST(CLIFecBlameTest, AChunkFeedsTheHashBlocksItOverlaps) {
    CLIFecBlame blame(S_HASH_BLOCK);
    decode(blame, 0, {"a"});  // [0, 102400): hash blocks 0 and 1
    blame.fed("b");
    blame.decoded(S_CHUNK, S_CHUNK, [](uint32_t h) { return h == 2; });  // 1, 2 and 3 but 2
    EXPECT_TRUE(blame.fedInto(0) && blame.fedInto(1) && blame.fedInto(3));
    EXPECT_FALSE(blame.fedInto(2) || blame.fedInto(4));
    EXPECT_EQ(std::vector<std::string>{"a"}, blame.failed(0));
    EXPECT_EQ(std::vector<std::string>{}, blame.failed(1));
    EXPECT_EQ(std::vector<std::string>{"b"}, blame.failed(3));
    EXPECT_EQ(std::vector<std::string>{}, blame.failed(2));
    // A chunk decoded before the hash block size was known feeds nothing.
    CLIFecBlame unknown(0);
    decode(unknown, 0, {"a"});
    EXPECT_FALSE(unknown.fedInto(0));
}

}  // namespace
