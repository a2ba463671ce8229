// Orderings of the control panel's tables over shared dictionaries: each answers whether the
// first dictionary orders before the second (a strict weak order, as std::sort needs).
#pragma once

#include <boost/shared_ptr.hpp>

#include "DWJsonDictionary.h"

class DWJsonDictionaryComparator {
public:
    using Item = boost::shared_ptr<DWJsonDictionary>;
    virtual ~DWJsonDictionaryComparator() = default;
    // By the dictionaries' text forms, byte by byte, the shorter text first on a common prefix.
    virtual bool compare(const Item& a, const Item& b) const;
    bool operator()(const Item& a, const Item& b) const { return compare(a, b); }
};

// By DWFileAttributes::getDisplayName, byte by byte.
class DWFileAttributeComparatorWithFileName : public DWJsonDictionaryComparator {
public:
    bool compare(const Item& a, const Item& b) const override;
};

// By "uniquerecv", ties by display name.
class DWFileAttributeComparatorWithFileSize : public DWJsonDictionaryComparator {
public:
    bool compare(const Item& a, const Item& b) const override;
};

// By the text of "status", ties by display name.
class DWFileAttributeComparatorWithFileStatus : public DWJsonDictionaryComparator {
public:
    bool compare(const Item& a, const Item& b) const override;
};

// By "lastMTime", ties by display name.
class DWFileAttributeComparatorWithFileLastModified : public DWJsonDictionaryComparator {
public:
    bool compare(const Item& a, const Item& b) const override;
};

// By "resourceName", byte by byte.
class DWSupportResourceComparatorWithResourceName : public DWJsonDictionaryComparator {
public:
    bool compare(const Item& a, const Item& b) const override;
};
