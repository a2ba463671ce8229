// The difference of two containers taken as sets, for lists whose order is kept elsewhere.
#pragma once

#include <unordered_set>

#include "DW.h"

// Appends to removals every element of before that after lacks, and to additions every element
// of after that before lacks, each in hash-set order (duplicates count once). Null outputs are
// assertion failures ("removals", "additions").
template <class Before, class After, class Out>
void DWComputeAssocContainerDifference(const Before& before, const After& after, Out* removals,
                                       Out* additions) {
    DW_ASSERT(DWLogCh::DW, removals);
    DW_ASSERT(DWLogCh::DW, additions);
    using T = typename Out::value_type;
    const std::unordered_set<T> old(before.begin(), before.end());
    const std::unordered_set<T> now(after.begin(), after.end());
    for (const T& item : old)
        if (!now.count(item)) removals->push_back(item);
    for (const T& item : now)
        if (!old.count(item)) additions->push_back(item);
}
