/*
 * Stores a value's own address under its name in the caller's map.
 */
#include "DWEnumeration.h"

#include "DW.h"

DWEnumerationWithLookup::DWEnumerationWithLookup(const std::string& name, LookupMap& lookup)
    : DWEnumeration(name) {
    auto result = lookup.emplace(name, this);
    DW_ASSERT(DWLogCh::KEY_EVENTS, result.second);
}
