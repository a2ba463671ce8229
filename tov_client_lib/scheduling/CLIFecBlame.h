// Who fed the FEC decoder the symbols of the hash blocks not yet settled. A decoded chunk is
// rebuilt from the symbols of every seeder that sent one, and one altered symbol can spoil all of
// it, so the bytes of a failed hash block tell nothing about which seeder lied. The charge then
// goes by trust, as swarms without per-source bytes do: a seeder that alone fed a failed hash
// block is charged at once; where several did, each loses S_FAILED_TRUST, gains S_PASSED_TRUST
// back for every hash block it fed that was proved (up to S_MAX_TRUST), and is charged once its
// trust is S_CHARGE_TRUST or less. An honest seeder that always shares its blocks with a liar is
// charged with it: the file then takes those bytes from elsewhere.
//
// Download engine thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class CLIFecBlame {
public:
    static constexpr int32_t S_FAILED_TRUST = -2;
    static constexpr int32_t S_PASSED_TRUST = 1;
    static constexpr int32_t S_MAX_TRUST = 8;
    static constexpr int32_t S_CHARGE_TRUST = -7;

    explicit CLIFecBlame(int64_t hashBlockSize) : m_hashBlockSize(hashBlockSize) {}

    int64_t getHashBlockSize() const { return m_hashBlockSize; }
    // A symbol of the chunk being decoded came from the seeder.
    void fed(const std::string& seeder) { m_feeding.insert(seeder); }
    // The chunk being decoded was written at [offset, offset + length); the next symbols are the
    // next chunk's. skip(h): hash block h keeps its bytes (proved before), nobody fed it.
    void decoded(int64_t offset, int64_t length, const std::function<bool(uint32_t)>& skip);
    bool fedInto(uint32_t hashBlock) const { return m_blocks.count(hashBlock) != 0; }
    // Hash block h failed its proof: the seeders to charge now, in name order (none when no
    // seeder fed it or none is charged yet). h is forgotten.
    std::vector<std::string> failed(uint32_t hashBlock);
    // Hash blocks for which proved(h) is true were good: their seeders gain trust.
    void settle(const std::function<bool(uint32_t)>& proved);
    int32_t getTrust(const std::string& seeder) const;
    void clear();

private:
    int64_t m_hashBlockSize;
    std::set<std::string> m_feeding;  // the seeders of the chunk being decoded
    std::map<uint32_t, std::set<std::string>> m_blocks;
    std::map<std::string, int32_t> m_trust;
};
