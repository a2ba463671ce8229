// The table utilities: application groups, the sorts of the two tables and size texts.
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <boost/locale/encoding_utf.hpp>

#include "CPUtils.h"
#include "DWFileAttributes.h"
#include "DWJsonDictionaryComparator.h"
#include "DWLocalizedStrings.h"
#include "DWSupportResource.h"

namespace {

// Ascending sorts front to back; descending sorts the same order over the keys taken back to
// front, which leaves them in descending order.
void sortKeys(std::vector<std::string>& keys, DWJsonDictionaryCollection& collection,
              const DWJsonDictionaryComparator& comparator, bool ascending) {
    // Only the keys move; both dictionaries are fetched from the collection at each comparison.
    // The lambda holds the comparator by reference, so the derived compare runs, where a copy of
    // the base type would lose it.
    const auto before = [&](const std::string& a, const std::string& b) {
        return comparator.compare(collection.get(a), collection.get(b));
    };
    // Going backwards also reverses ties: files a and b of equal size come out a, b ascending and
    // b, a descending.
    if (ascending)
        std::sort(keys.begin(), keys.end(), before);
    else
        std::sort(keys.rbegin(), keys.rend(), before);
}

}  // namespace

// One pass over the keys adds each file to its resource's group and to the group of all files.
// With "All" as allGroupName, f1 and f3 of resource A, f2 of none and f4 of B, groupNames becomes
// All, A, B, and A holds f1 and f3. The map sorts by name, so only groupNames keeps the order of
// appearance.
void CPUtils::groupFilesBySupportResource(
    const std::vector<std::string>& fileKeys, DWSupportResourceCollection& supportResources,
    DWFileCollection& files, std::vector<std::string>& groupNames,
    std::map<std::string, std::shared_ptr<std::vector<std::string>>>& groups,
    const std::string& allGroupName) {
    groupNames.clear();
    groups.clear();
    const auto groupOf = [&](const std::string& name) {
        auto& list = groups[name];
        // A null list marks a name's first use; recording it only here keeps groupNames free of
        // duplicates when resources share a name.
        if (!list) {
            list = std::make_shared<std::vector<std::string>>();
            groupNames.push_back(name);
        }
        return list;
    };
    // Created before the loop so that it comes first, exists even without files and is not null
    // when the loop appends to it.
    if (!allGroupName.empty()) groupOf(allGroupName);
    for (const std::string& key : fileKeys) {
        const boost::shared_ptr<DWFileAttributes> file = files.getFile(key);
        const std::string resourceKey =
            file ? file->getString(DWFileAttributes::S_SUPPORT_RESOURCE_KEY) : std::string();
        if (!resourceKey.empty()) {
            const auto resource = supportResources.get(resourceKey);
            const std::string name =
                resource ? resource->getString(DWSupportResource::S_RESOURCE_NAME) : std::string();
            if (!name.empty()) groupOf(name)->push_back(key);
        }
        // Outside the resource test, so a key without a file, resource or name is still listed
        // here.
        if (!allGroupName.empty()) groups[allGroupName]->push_back(key);
    }
}

void CPUtils::sortSupportResourcesByName(std::vector<std::string>& keys,
                                         DWSupportResourceCollection& collection, bool ascending) {
    sortKeys(keys, collection, DWSupportResourceComparatorWithResourceName(), ascending);
}

void CPUtils::sortFilesByName(std::vector<std::string>& keys, DWFileCollection& collection,
                              bool ascending) {
    sortKeys(keys, collection, DWFileAttributeComparatorWithFileName(), ascending);
}

void CPUtils::sortFilesBySize(std::vector<std::string>& keys, DWFileCollection& collection,
                              bool ascending) {
    sortKeys(keys, collection, DWFileAttributeComparatorWithFileSize(), ascending);
}

void CPUtils::sortFilesByStatus(std::vector<std::string>& keys, DWFileCollection& collection,
                                bool ascending) {
    sortKeys(keys, collection, DWFileAttributeComparatorWithFileStatus(), ascending);
}

void CPUtils::sortFilesByLastModified(std::vector<std::string>& keys, DWFileCollection& collection,
                                      bool ascending) {
    sortKeys(keys, collection, DWFileAttributeComparatorWithFileLastModified(), ascending);
}

std::string CPUtils::formatSizeUtf8(int64_t bytes) {
    struct Unit {
        int64_t size;
        int text;
    };
    static const Unit units[] = {{1073741824, DWText::S_GIGABYTES},
                                 {1048576, DWText::S_MEGABYTES},
                                 {1024, DWText::S_KILOBYTES}};
    char buffer[128];
    for (const Unit& unit : units) {
        // Units run from largest to smallest, so the first that fits is used; sizes below 1024,
        // negatives included, fall through to plain bytes.
        if (bytes < unit.size) continue;
        int64_t whole = bytes / unit.size;
        // Adding half a hundredth of the unit rounds to nearest: 1536 gives (512 + 5) * 100 / 1024
        // = 50, hence 1.50 KB. For 2047 the result is 100, which has to carry into the whole part
        // to give 2.00.
        int64_t hundredths = ((bytes % unit.size) + unit.size / 200) * 100 / unit.size;
        if (hundredths >= 100) {
            ++whole;
            hundredths = 0;
        }
        std::snprintf(buffer, sizeof buffer, "%lld%s%02lld %s", static_cast<long long>(whole),
                      DWGetLocalizedString(DWText::S_DECIMAL_MARK),
                      static_cast<long long>(hundredths), DWGetLocalizedString(unit.text));
        return buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%lld %s", static_cast<long long>(bytes),
                  DWGetLocalizedString(DWText::S_BYTES));
    return buffer;
}

std::u16string CPUtils::formatSize(int64_t bytes) {
    return boost::locale::conv::utf_to_utf<char16_t>(formatSizeUtf8(bytes));
}

std::string CPUtils::formatLocalTime(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    struct tm local {};
    if (!localtime_r(&time, &local)) return "";
    // The user's LC_TIME, whatever the process's own locale is.
    locale_t user = newlocale(LC_TIME_MASK, "", nullptr);
    if (!user) user = newlocale(LC_TIME_MASK, "C", nullptr);
    char text[256];
    // A result that does not fit gives length 0 and unspecified buffer contents, so the string is
    // built from the length and comes out empty.
    const size_t length = user ? strftime_l(text, sizeof text, "%c", &local, user)
                               : std::strftime(text, sizeof text, "%c", &local);
    if (user) freelocale(user);
    return std::string(text, length);
}
