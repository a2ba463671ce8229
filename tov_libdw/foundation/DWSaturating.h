// Products of sizes, ratios and rates that come from settings or peers: they clamp at the
// signed 64-bit limits instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

inline int64_t DWSaturatingMultiply(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
}
