// A hash set with an age list, youngest first: owners bound it by erasing the oldest key before
// inserting.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "DW.h"
#include "DWTime.h"

template <class Key, class Hash = std::hash<Key>>
class DWTimedSet {
public:
    typedef std::list<Key> List;
    typedef typename List::iterator iterator;
    typedef typename List::const_iterator const_iterator;

    // Without timers no clock is read and every stored time is -1.
    explicit DWTimedSet(bool keepTimers = false) : m_keepTimers(keepTimers) {}
    // The entries hold list positions: a copy would point into the original.
    DWTimedSet(const DWTimedSet&) = delete;
    DWTimedSet& operator=(const DWTimedSet&) = delete;
    DWTimedSet(DWTimedSet&&) = default;
    DWTimedSet& operator=(DWTimedSet&&) = default;

    // A key already present keeps its time and place: (its position, false).
    std::pair<iterator, bool> insert(const Key& key) {
        if (!m_randomMap.empty()) {
            auto found = m_randomMap.find(key);
            if (found != m_randomMap.end()) return {found->second.position, false};
        }
        m_list.push_front(key);
        m_randomMap.emplace(key,
                            Entry{m_list.begin(), m_keepTimers ? DWTime::getEpochTimeUsec() : -1});
        return {m_list.begin(), true};
    }

    // False when the key was absent.
    bool erase(const Key& key) {
        if (m_randomMap.empty()) return false;
        auto found = m_randomMap.find(key);
        if (found == m_randomMap.end()) return false;
        m_list.erase(found->second.position);
        m_randomMap.erase(found);
        return true;
    }

    bool contains(const Key& key) const { return m_randomMap.find(key) != m_randomMap.end(); }

    const Key& oldestKey() const {
        DW_ASSERT(DWLogCh::DW, !empty());
        return m_list.back();
    }

    void clear() {
        m_randomMap.clear();
        m_list.clear();
    }

    size_t size() const { return m_randomMap.size(); }
    bool empty() const { return m_randomMap.empty(); }
    // Youngest first.
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }

private:
    struct Entry {
        iterator position;
        int64_t time;  // microseconds since 1970, -1 without timers
    };

    bool m_keepTimers;
    List m_list;
    std::unordered_map<Key, Entry, Hash> m_randomMap;
};
