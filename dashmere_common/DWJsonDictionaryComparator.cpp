/*
 * Decides which of two table rows comes first by reading one value from each dictionary and
 * comparing with a strict less-than. The small readers turn a null item into empty text or zero,
 * so the orderings need no null checks of their own. Size, status and modification time share one
 * template that falls back to the display name when the values are equal.
 */
#include "DWJsonDictionaryComparator.h"

#include <memory>

#include "DWFileAttributes.h"
#include "DWJson.h"
#include "DWSupportResource.h"

namespace {

// Files of the file table are always DWFileAttributes; a foreign item reads as empty.
std::string displayName(const DWJsonDictionaryComparator::Item& item) {
    // dynamic_cast of a null pointer gives null, so this one test covers both a missing item and
    // one of another type.
    auto* file = dynamic_cast<DWFileAttributes*>(item.get());
    return file ? DWFileAttributes::getDisplayName(*file) : std::string();
}

std::string textOf(const DWJsonDictionaryComparator::Item& item, const DWJsonDictionary::Key& key) {
    return item ? item->getString(key) : std::string();
}

int64_t numberOf(const DWJsonDictionaryComparator::Item& item, const DWJsonDictionary::Key& key) {
    return item ? item->calc64(key) : 0;
}

template <typename Value>
bool byValueThenName(const Value& a, const Value& b, const DWJsonDictionaryComparator::Item& x,
                     const DWJsonDictionaryComparator::Item& y) {
    // The name counts only between equal values: sizes 5 and 9 are settled here, while 5 and 5 go
    // on to the names.
    if (a != b) return a < b;
    return displayName(x) < displayName(y);
}

}  // namespace

bool DWJsonDictionaryComparator::compare(const Item& a, const Item& b) const {
    const auto text = [](const Item& item) {
        if (!item) return std::string();
        // The representation is owned here and freed after serializing; both texts are rebuilt at
        // every comparison.
        const std::unique_ptr<DWJsonObject> json(item->getJsonRepresentation());
        return json ? json->serialize() : std::string();
    };
    return text(a) < text(b);
}

bool DWFileAttributeComparatorWithFileName::compare(const Item& a, const Item& b) const {
    return displayName(a) < displayName(b);
}

bool DWFileAttributeComparatorWithFileSize::compare(const Item& a, const Item& b) const {
    return byValueThenName(numberOf(a, DWFileAttributes::S_UNIQUERECV),
                           numberOf(b, DWFileAttributes::S_UNIQUERECV), a, b);
}

bool DWFileAttributeComparatorWithFileStatus::compare(const Item& a, const Item& b) const {
    return byValueThenName(textOf(a, DWFileAttributes::S_STATUS),
                           textOf(b, DWFileAttributes::S_STATUS), a, b);
}

bool DWFileAttributeComparatorWithFileLastModified::compare(const Item& a, const Item& b) const {
    return byValueThenName(numberOf(a, DWFileAttributes::S_LAST_MTIME),
                           numberOf(b, DWFileAttributes::S_LAST_MTIME), a, b);
}

bool DWSupportResourceComparatorWithResourceName::compare(const Item& a, const Item& b) const {
    return textOf(a, DWSupportResource::S_RESOURCE_NAME) <
           textOf(b, DWSupportResource::S_RESOURCE_NAME);
}
