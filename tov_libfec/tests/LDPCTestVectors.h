// The vectors of testsupport/ldpc_reference.py, the second construction of the code, as the
// codec's tests read them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "LDPCFecSession.h"
#include "TestSupport.h"

namespace LDPCTestVectors {

const int S_SYMBOL = 16;  // the symbol size of the pinned repair symbols

struct Session {
    int type = 0;
    int k = 0;
    int f = 0;
    std::vector<std::vector<int>> rows;
    std::vector<std::string> repairHex;
};

inline std::string dataPath(const std::string& name) {
    return std::string(SKYLOOM_SOURCE_ROOT) + "/tov_libfec/tests/data/" + name;
}

inline std::vector<Session> readSessions() {
    std::ifstream in(dataPath("ldpc_vectors.txt"));
    std::vector<Session> sessions;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "session") {
            sessions.emplace_back();
            words >> sessions.back().type >> sessions.back().k >> sessions.back().f;
        } else if (kind == "row") {
            int index;
            words >> index;
            std::vector<int> row;
            for (int c; words >> c;) row.push_back(c);
            sessions.back().rows.push_back(row);
        } else if (kind == "repair") {
            int index;
            std::string hex;
            words >> index >> hex;
            sessions.back().repairHex.push_back(hex);
        }
    }
    return sessions;
}

// Per erasure rate, the blocks received at completion of each trial (-1: incomplete).
inline std::map<int, std::vector<int>> readTrials() {
    std::ifstream in(dataPath("ldpc_trials.txt"));
    std::map<int, std::vector<int>> trials;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        int rate;
        if (!(words >> kind >> rate) || kind != "rate") continue;
        for (int c; words >> c;) trials[rate].push_back(c);
    }
    return trials;
}

// The script's source block: byte b of source symbol j.
inline uint8_t sourceByte(int j, int b) {
    return static_cast<uint8_t>((j * 37 + b * 101 + (j * b) % 251 + 5) & 0xFF);
}

// The script's receiving order for one trial: each block lost at the rate (%), about one in ten
// received twice, shuffled.
inline std::vector<int> trialOrder(int n, int rate, int trial) {
    LDPCRandom prng(static_cast<uint32_t>(rate * 100000 + trial + 1));
    std::vector<int> kept;
    for (int i = 0; i < n; ++i)
        if (static_cast<int>(prng.rand(100)) >= rate) kept.push_back(i);
    std::vector<int> received = kept;
    for (int i : kept)
        if (prng.rand(10) == 0) received.push_back(i);
    for (int i = static_cast<int>(received.size()) - 1; i > 0; --i)
        std::swap(received[i], received[prng.rand(static_cast<uint32_t>(i + 1))]);
    return received;
}

}  // namespace LDPCTestVectors
