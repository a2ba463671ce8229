/*
 * Implements keys that compare and default JSON members by kind, dictionaries that read and write
 * a locked JSON object through those keys, and collections of such dictionaries for import, export
 * and dumping. Reads and writes go by key name to the shared data holder, whose lock is also the
 * dictionary's; a collection has a separate lock for its map. JSON passed to loadJson is copied
 * and then destroyed, and whatever the export methods return is a fresh copy the caller must
 * delete. Code that needs both locks takes the collection's first, then the item's.
 */
#include "DWJsonDictionary.h"

#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/make_shared.hpp>

#include "DW.h"
#include "DWLog.h"

namespace {

// Given typeid of a reference to a polymorphic object, this yields the derived class, so a dump is
// headed by the concrete dictionary or collection.
std::string className(const std::type_info& type) {
    return boost::core::demangle(type.name());
}

void logBlocks(const std::string& name, const std::string& text) {
    DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, name + " dump:");
    std::vector<std::string> blocks;
    DWLog::splitIntoBlocks(text, &blocks);
    for (const std::string& block : blocks) DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, block);
}

// A copy of the container member under the key's name, taken under the dictionary's lock, so
// that two dictionaries are compared without holding both locks.
DWJsonData* copyObject(const DWJsonDictionary& dictionary, const std::string& name) {
    DWJsonLockingData& data = *dictionary.getData();
    DWAutoLock guard(data);
    // The pointer still belongs to the holder, so the clone has to be made before the guard is
    // released; another thread could otherwise destroy the object during the copy.
    const DWJsonObject* object = data.getObject(name);
    return object != nullptr ? object->clone() : nullptr;
}

DWJsonData* copyArray(const DWJsonDictionary& dictionary, const std::string& name) {
    DWJsonLockingData& data = *dictionary.getData();
    DWAutoLock guard(data);
    const DWJsonArray* array = data.getArray(name);
    return array != nullptr ? array->clone() : nullptr;
}

}  // namespace

// ---- keys -------------------------------------------------------------------------------------

DWJsonDictionary::Key::Key(const std::string& name, KeyMap& keyMap, uint16_t flags)
    : DWEnumerationWithLookup(name, keyMap),
      m_exported((flags & 0x00FF) != 0),
      m_persistent((flags & 0xFF00) != 0) {}

// The two presence checks and the value reads that follow are separate calls with no lock held
// across them, so a comparison is not one snapshot of both dictionaries. Callers put this first in
// an && chain, which skips reading or copying values when a member is missing.
bool DWJsonDictionary::Key::_bothPresent(const DWJsonDictionary& a,
                                         const DWJsonDictionary& b) const {
    if (a.getData()->contains(*this) && b.getData()->contains(*this)) return true;
    DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY,
                 "Key " + getName() + " is not present in both the dictionaries");
    return false;
}

// Hands its argument back unchanged, so it can wrap a comparison inside a return expression and
// log only on a mismatch.
bool DWJsonDictionary::Key::_reportDifference(bool equal) const {
    if (!equal)
        DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY,
                     "Key " + getName() + " differs in value in the dictionaries");
    return equal;
}

// Takes ownership of both copies and frees them on every path, so callers must pass clones, not
// pointers borrowed from a holder. Two nulls count as equal; one null counts as different and gets
// its own trace line.
bool DWJsonDictionary::Key::_equalContainers(DWJsonData* a, DWJsonData* b) const {
    bool equal;
    if (a == nullptr && b == nullptr) {
        equal = true;
    } else if (a == nullptr || b == nullptr) {
        DW_LOG_TRACE(DWLogCh::DW_JSON_DICTIONARY,
                     "Key " + getName() + " present, but value is NULL in one of the dictionaries");
        equal = false;
    } else {
        equal = _reportDifference(a->equals(b));
    }
    delete a;
    delete b;
    return equal;
}

DWJsonData* DWJsonDictionary::NumberKey::createDefaultValue() const {
    return new DWJsonNumber(0);
}

bool DWJsonDictionary::NumberKey::haveEqualKeyValues(const DWJsonDictionary& a,
                                                     const DWJsonDictionary& b) const {
    // Compares the calc64 readings, whereas DoubleKey compares those of getDouble; the choice of
    // key class therefore decides how a number is compared.
    return _bothPresent(a, b) &&
           _reportDifference(a.getData()->calc64(getName()) == b.getData()->calc64(getName()));
}

DWJsonData* DWJsonDictionary::DoubleKey::createDefaultValue() const {
    return new DWJsonNumber(0);
}

bool DWJsonDictionary::DoubleKey::haveEqualKeyValues(const DWJsonDictionary& a,
                                                     const DWJsonDictionary& b) const {
    return _bothPresent(a, b) && _reportDifference(a.getData()->getDouble(getName()) ==
                                                   b.getData()->getDouble(getName()));
}

DWJsonData* DWJsonDictionary::StringKey::createDefaultValue() const {
    return new DWJsonString();
}

bool DWJsonDictionary::StringKey::haveEqualKeyValues(const DWJsonDictionary& a,
                                                     const DWJsonDictionary& b) const {
    return _bothPresent(a, b) && _reportDifference(a.getData()->getString(getName()) ==
                                                   b.getData()->getString(getName()));
}

DWJsonData* DWJsonDictionary::BoolKey::createDefaultValue() const {
    return new DWJsonBool(false);
}

bool DWJsonDictionary::BoolKey::haveEqualKeyValues(const DWJsonDictionary& a,
                                                   const DWJsonDictionary& b) const {
    return _bothPresent(a, b) &&
           _reportDifference(a.getData()->test(getName()) == b.getData()->test(getName()));
}

DWJsonData* DWJsonDictionary::ObjectKey::createDefaultValue() const {
    return new DWJsonObject();
}

bool DWJsonDictionary::ObjectKey::haveEqualKeyValues(const DWJsonDictionary& a,
                                                     const DWJsonDictionary& b) const {
    return _bothPresent(a, b) &&
           _equalContainers(copyObject(a, getName()), copyObject(b, getName()));
}

DWJsonData* DWJsonDictionary::ArrayKey::createDefaultValue() const {
    return new DWJsonArray();
}

bool DWJsonDictionary::ArrayKey::haveEqualKeyValues(const DWJsonDictionary& a,
                                                    const DWJsonDictionary& b) const {
    return _bothPresent(a, b) && _equalContainers(copyArray(a, getName()), copyArray(b, getName()));
}

// A map entry that is not a Key gives null, just as an unknown name does, because the dynamic_cast
// fails on it.
const DWJsonDictionary::Key* DWJsonDictionary::findKey(const KeyMap& keyMap,
                                                       const std::string& name) {
    auto it = keyMap.find(name);
    return it == keyMap.end() ? nullptr : dynamic_cast<const Key*>(it->second);
}

// ---- DWJsonDictionary -------------------------------------------------------------------------

DWJsonDictionary::DWJsonDictionary(DWJsonObject* json)
    : m_data(boost::make_shared<DWJsonLockingData>(json != nullptr ? json : new DWJsonObject())) {}

// Drops only this dictionary's reference to the holder; code that kept a copy of the getData()
// pointer can go on using the data.
DWJsonDictionary::~DWJsonDictionary() = default;

void DWJsonDictionary::lock() {
    m_data->lock();
}

bool DWJsonDictionary::try_lock() {
    return m_data->try_lock();
}

void DWJsonDictionary::unlock() {
    m_data->unlock();
}

// An override that returns a different value must delete the one it was given, because the caller
// stores only the returned pointer.
DWJsonData* DWJsonDictionary::exportValue(const std::string& name, DWJsonData* value) {
    (void)name;
    return value;
}

bool DWJsonDictionary::isCredentialMember(const std::string& name) const {
    return DWJsonIsCredentialMember(name);
}

std::string DWJsonDictionary::getString(const Key& key) {
    return m_data->getString(key.getName());
}

void DWJsonDictionary::setString(const Key& key, const std::string& value) {
    m_data->setString(key.getName(), value);
}

int64_t DWJsonDictionary::calc64(const Key& key) {
    return m_data->calc64(key.getName());
}

void DWJsonDictionary::setInt64(const Key& key, int64_t value) {
    m_data->setInt64(key.getName(), value);
}

void DWJsonDictionary::increment(const Key& key, int64_t amount) {
    m_data->increment(key.getName(), amount);
}

void DWJsonDictionary::remove(const Key& key) {
    m_data->remove(key.getName());
}

// Lookup and clone share one guard, so the borrowed value cannot vanish in between. Null means
// either that the held data is no object or that the member is absent; exportToJson answers both
// with the key's default.
DWJsonData* DWJsonDictionary::getJsonClone(const Key& key) {
    DWAutoLock guard(*m_data);
    const DWJsonObject* object = m_data->viewJsonObject();
    if (object == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Tried to 'getObject' on non-object JSON data.");
        return nullptr;
    }
    const DWJsonData* value = object->get(key.getName());
    return value != nullptr ? value->clone() : nullptr;
}

// Each member is copied under its own short lock, so the output may mix states unless the caller
// holds the dictionary's lock throughout. With all set, names is ignored. Members already in
// output stay unless an exported key has the same name.
void DWJsonDictionary::exportToJson(const std::vector<std::string>& names, DWJsonObject* output,
                                    bool all) {
    if (output == nullptr) return;
    const KeyMap& keyMap = getKeyMap();
    auto exportKey = [&](const Key* key) {
        // A named key without the exported flag is skipped silently, while a name without a key is
        // logged.
        if (!key->isExported()) return;
        DWJsonData* value = getJsonClone(*key);
        // Fills in absent members, so the output has an entry for each requested exported key: an
        // unset NumberKey appears as 0, an unset StringKey as an empty string.
        if (value == nullptr) value = key->createDefaultValue();
        output->replace(key->getName(), exportValue(key->getName(), value));
    };
    if (all) {
        for (const auto& entry : keyMap) {
            if (const Key* key = dynamic_cast<const Key*>(entry.second)) exportKey(key);
        }
        return;
    }
    for (const std::string& name : names) {
        const Key* key = findKey(keyMap, name);
        if (key == nullptr) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Couldn't find a key with name '" + name + "', skipping.");
            continue;
        }
        exportKey(key);
    }
}

void DWJsonDictionary::logData(DWJsonDictionary& dictionary) {
    // Checked first because copying, masking and serializing the whole content would be wasted
    // work when Warn is off.
    if (!DWLog::isEnabled(DWLogCh::DW_JSON_DICTIONARY, DWLog::WARN)) return;
    DWJsonObject* copy = dictionary.getJsonRepresentation();
    if (copy == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "getJsonRepresentation() failed");
        return;
    }
    // Masking changes values in place, so it must run on the copy, and before the copy is turned
    // into text.
    DWJsonMaskCredentials(copy, [&dictionary](const std::string& name) {
        return dictionary.isCredentialMember(name);
    });
    logBlocks(className(typeid(dictionary)), copy->serialize(0));
    delete copy;
}

// Null leaves the present content untouched. Otherwise the content is replaced inside the same
// holder, so getData() pointers kept elsewhere see the new members.
void DWJsonDictionary::loadJson(DWJsonObject* json) {
    if (json == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "Asked to load NULL Json object, returning.");
        return;
    }
    {
        // One guard spans clearing and refilling, so a thread that takes this lock finds the old
        // content or the new, not a half-filled object.
        DWAutoLock guard(*m_data);
        m_data->clear();
        // Cloned because json still owns its members and destroys them when it is deleted below;
        // storing the originals would leave dangling pointers.
        for (const auto& member : *json) m_data->replace(member.first, member.second->clone());
    }
    delete json;
}

void DWJsonDictionary::clear() {
    m_data->clear();
}

// Held data that is not an object yields a new empty object rather than null.
DWJsonObject* DWJsonDictionary::getJsonRepresentation() {
    DWAutoLock guard(*m_data);
    const DWJsonObject* object = m_data->viewJsonObject();
    return object != nullptr ? static_cast<DWJsonObject*>(object->clone()) : new DWJsonObject();
}

uint64_t DWJsonDictionary::getContentVersion() {
    return m_data->getVersion();
}

DWJsonObject* DWJsonDictionary::getPersistentJson() {
    // Member by member, leaving out those of keys that are not persistent (members of no key
    // stay): the members are few, the key map is long.
    const KeyMap& keyMap = getKeyMap();
    DWJsonObject* copy = new DWJsonObject();
    DWAutoLock guard(*m_data);
    const DWJsonObject* object = m_data->viewJsonObject();
    if (object == nullptr) return copy;
    for (const auto& member : *object) {
        auto found = keyMap.find(member.first);
        const Key* key = found != keyMap.end() ? dynamic_cast<const Key*>(found->second) : nullptr;
        // A key flagged S_EXPORTED (1) is left out, since 1 & 0xFF00 is 0; one flagged
        // S_PERSISTENT (256) or S_BOTH (257) is copied.
        if (key != nullptr && !key->isPersistent()) continue;
        copy->replace(member.first, member.second->clone());
    }
    return copy;
}

// ---- DWJsonDictionaryCollection ---------------------------------------------------------------

DWJsonDictionaryCollection::~DWJsonDictionaryCollection() = default;

// Called on import after undeclared members have been stripped, so an override sees only declared
// ones. Returning false drops the whole item.
bool DWJsonDictionaryCollection::isValidItem(const std::string& key, DWJsonObject* item) {
    (void)key;
    (void)item;
    return true;
}

// Runs before any check in loadJson, so an override may still meet members that are not objects or
// not declared, and can convert them before they would be dropped.
void DWJsonDictionaryCollection::adjustJsonForImport(DWJsonObject* json) {
    (void)json;
}

// Runs on the result of both getPersistentJson and getPersistentItemsJson, so an override must
// cope with an object that holds only some of the items. getJsonRepresentation does not call it.
void DWJsonDictionaryCollection::adjustJsonForExport(DWJsonObject* json) {
    (void)json;
}

// The collection's dump asks this method, not the items' own isCredentialMember, so further
// credential names of an item class have to be added here as well.
bool DWJsonDictionaryCollection::isCredentialMember(const std::string& name) const {
    return DWJsonIsCredentialMember(name);
}

// Cleans json first and touches the collection only afterwards. For example, with x undeclared,
// {"a": 5, "b": {"x": 1}} loses a, which is no object, and b is reduced to {} before isValidItem
// decides on it. Null leaves the collection as it was.
void DWJsonDictionaryCollection::loadJson(DWJsonObject* json) {
    if (json == nullptr) return;
    adjustJsonForImport(json);
    const KeyMap& keyMap = getItemKeyMap();
    // Names are collected and removed after the loop, because erasing a member during the
    // range-for would invalidate its iterator. The undeclared list below exists for the same
    // reason.
    std::vector<std::string> rejected;
    for (const auto& member : *json) {
        DWJsonObject* item = DWJsonCast<DWJsonObject>(member.second);
        if (item == nullptr) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Trying to import data for '" + member.first +
                            "', but was not of type DWJsonObject. Deleting.");
            rejected.push_back(member.first);
            continue;
        }
        std::vector<std::string> undeclared;
        for (const auto& itemMember : *item) {
            if (keyMap.find(itemMember.first) == keyMap.end())
                undeclared.push_back(itemMember.first);
        }
        for (const std::string& name : undeclared) {
            DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY,
                        "Found non-DWJsonDictionary::Key (" + name + ") on import. Stripping.");
            item->remove(name);
        }
        if (!isValidItem(member.first, item)) rejected.push_back(member.first);
    }
    for (const std::string& key : rejected) json->remove(key);

    {
        // Held from clearing to the last insertion, so other threads using the collection do not
        // see it empty or partly loaded.
        DWAutoLock guard(m_items);
        m_items.clear();
        for (const auto& member : *json) {
            // The static_cast relies on the first pass having removed each non-object member.
            // createItem takes over the clone, while json keeps the original until it is deleted.
            Item item = createItem(static_cast<DWJsonObject*>(member.second->clone()));
            if (item) m_items.set(member.first, item);
        }
    }
    delete json;
}

// Drops the collection's references only; an item someone else still holds lives on outside the
// collection. The same goes for remove.
void DWJsonDictionaryCollection::clear() {
    m_items.clear();
}

// Holds the collection's lock throughout and takes each item's lock inside it. Code that holds an
// item's lock must not then wait for the collection's, or the two threads could deadlock.
DWJsonObject* DWJsonDictionaryCollection::getJsonRepresentation() {
    DWJsonObject* result = new DWJsonObject();
    DWAutoLock guard(m_items);
    for (const auto& entry : m_items.getMap()) {
        DWJsonLockingData& data = *entry.second->getData();
        DWAutoLock itemGuard(data);
        const DWJsonObject* object = data.viewJsonObject();
        result->replace(entry.first, object != nullptr ? object->clone() : new DWJsonObject());
    }
    return result;
}

// Works from a snapshot of the keys and does not hold the collection's lock while copying items.
// An item removed in the meantime comes back empty and is left out; one already fetched is kept
// alive by its shared pointer.
DWJsonObject* DWJsonDictionaryCollection::getPersistentJson() {
    DWJsonObject* result = new DWJsonObject();
    for (const std::string& key : m_items.getKeys()) {
        Item item = m_items.get(key);
        if (item) result->replace(key, item->getPersistentJson());
    }
    adjustJsonForExport(result);
    return result;
}

// The visitor runs under the collection's lock and must not add or remove items: the lock is
// recursive, so it would not stop a change that invalidates the iteration.
bool DWJsonDictionaryCollection::visitItemVersions(const ItemVisitor& visit) {
    DWAutoLock guard(m_items);
    for (const auto& entry : m_items.getMap()) {
        // The holder's address serves as the identity, so an item replaced under the same key can
        // be told apart even if the version numbers match. The raw pointer keeps nothing alive.
        const DWJsonLockingData* data = entry.second->getData().get();
        visit(entry.first, data, data->getVersion());
    }
    return true;
}

DWJsonObject* DWJsonDictionaryCollection::getPersistentItemsJson(
    const std::vector<std::string>& keys) {
    DWJsonObject* result = new DWJsonObject();
    for (const std::string& key : keys) {
        Item item = m_items.get(key);
        if (item) result->replace(key, item->getPersistentJson());
    }
    adjustJsonForExport(result);
    return result;
}

DWJsonDictionaryCollection::Item DWJsonDictionaryCollection::get(const std::string& key) {
    return m_items.get(key);
}

// An existing entry is never replaced: a taken key gives an empty pointer and the stored item
// stays. A null item is refused, so no empty entry gets in this way.
DWJsonDictionaryCollection::Item DWJsonDictionaryCollection::add(const std::string& key,
                                                                 const Item& item) {
    if (!item) return Item();
    return m_items.insert(key, item) ? item : Item();
}

// The item is created before the key is known to be free, and is discarded when the key turns out
// to be taken.
DWJsonDictionaryCollection::Item DWJsonDictionaryCollection::createAndAdd(const std::string& key) {
    return add(key, createItem(nullptr));
}

// The guard joins lookup and insertion. Without it, two threads could both miss the key, and the
// slower one's add would return an empty pointer. The calls inside lock again, which works because
// the lock is recursive.
DWJsonDictionaryCollection::Item DWJsonDictionaryCollection::getOrCreate(const std::string& key) {
    DWAutoLock guard(m_items);
    Item item = m_items.get(key);
    return item ? item : createAndAdd(key);
}

bool DWJsonDictionaryCollection::containsItem(const Item& item) {
    return m_items.containsValue(item);
}

void DWJsonDictionaryCollection::remove(const std::string& key) {
    m_items.erase(key);
}

// Two references are expected: one in the map and the caller's own. A count of 3 means another
// owner. This presumes the item is stored under a single key, as a second entry would add to the
// count. The guard stops others from fetching the item only during the call, so a caller that acts
// on the answer should hold the collection's lock across both steps.
bool DWJsonDictionaryCollection::isInUse(const Item& item) {
    DWAutoLock guard(m_items);
    return item && m_items.containsValue(item) && item.use_count() > 2;
}

std::vector<std::string> DWJsonDictionaryCollection::getKeys() {
    return m_items.getKeys();
}

size_t DWJsonDictionaryCollection::size() {
    return m_items.size();
}

void DWJsonDictionaryCollection::logData() {
    if (!DWLog::isEnabled(DWLogCh::DW_JSON_DICTIONARY, DWLog::WARN)) return;
    DWJsonObject* copy = getJsonRepresentation();
    if (copy == nullptr) {
        DW_LOG_WARN(DWLogCh::DW_JSON_DICTIONARY, "getJsonRepresentation() failed");
        return;
    }
    // Item by item: the item keys themselves are never masked.
    auto isCredential = [this](const std::string& name) { return isCredentialMember(name); };
    for (const auto& member : *copy) DWJsonMaskCredentials(member.second, isCredential);
    logBlocks(className(typeid(*this)), copy->serialize(0));
    delete copy;
}
