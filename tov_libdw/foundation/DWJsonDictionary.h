// Typed JSON dictionaries: JSON objects whose members are declared once as static key objects
// (name, kind, exported and persistent flags), shared between threads through a locked holder,
// and the persistable collections of them that the state file imports and exports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "DWEnumeration.h"
#include "DWJson.h"
#include "DWJsonLocking.h"
#include "DWSpinMutex.h"

// What the persistent-data journal imports, exports and clears.
class DWPersistable {
public:
    virtual ~DWPersistable() = default;
    // Replaces the content with the given JSON; ownership passes.
    virtual void loadJson(DWJsonObject* json) = 0;
    // Called by the journal's import right after this object's own load step.
    virtual void postProcessImport() {}
    virtual void clear() = 0;
    // A new copy of the whole content; the caller owns it.
    virtual DWJsonObject* getJsonRepresentation() = 0;
    // A new object holding what is to be saved; the caller owns it.
    virtual DWJsonObject* getPersistentJson() = 0;

    // For change saves that look only at what changed. A persistable whose saved object is one
    // member per item, each exported on its own, calls visit with every item's key, identity
    // and version (which moves on whenever the item may have changed) and returns true; any
    // other returns false and visits nothing.
    using ItemVisitor = std::function<void(const std::string&, const void*, uint64_t)>;
    virtual bool visitItemVersions(const ItemVisitor& visit) {
        (void)visit;
        return false;
    }
    // The saved members of the named items alone, as getPersistentJson would hold them (missing
    // items left out); the caller owns it. Only asked of those that visit their items.
    virtual DWJsonObject* getPersistentItemsJson(const std::vector<std::string>& keys) {
        (void)keys;
        return new DWJsonObject();
    }
    // A number that moves whenever what getPersistentJson returns may have changed, or 0 where
    // none is kept: a change save then skips the export while the number stands where it was
    // when the baseline was taken.
    virtual uint64_t getContentVersion() { return 0; }
};

class DWJsonDictionary : public DWLockable, public DWPersistable, private boost::noncopyable {
public:
    // Name to key; one map per dictionary class, made on first use so that it exists before the
    // first key registers, whatever the order of static initialisation.
    using KeyMap = DWEnumerationWithLookup::LookupMap;

    class Key : public DWEnumerationWithLookup, private boost::noncopyable {
    public:
        // Flag word: low byte exported (in API answers), high byte persistent (in the state file).
        static constexpr uint16_t S_NONE = 0;
        static constexpr uint16_t S_EXPORTED = 1;
        static constexpr uint16_t S_PERSISTENT = 256;
        static constexpr uint16_t S_BOTH = 257;

        Key(const std::string& name, KeyMap& keyMap, uint16_t flags);
        const std::string& getName() const { return toString(); }
        bool isExported() const { return m_exported; }
        bool isPersistent() const { return m_persistent; }

        // A new value of the key's kind; the caller owns it.
        virtual DWJsonData* createDefaultValue() const = 0;
        // True when both dictionaries hold equal values under this key.
        virtual bool haveEqualKeyValues(const DWJsonDictionary& a,
                                        const DWJsonDictionary& b) const = 0;

    protected:
        // Both members present; logs the Trace line otherwise.
        bool _bothPresent(const DWJsonDictionary& a, const DWJsonDictionary& b) const;
        bool _reportDifference(bool equal) const;
        // The object or array member's copies, compared; either may be null.
        bool _equalContainers(DWJsonData* a, DWJsonData* b) const;

    private:
        bool m_exported;
        bool m_persistent;
    };

    class NumberKey : public Key {
    public:
        using Key::Key;
        DWJsonData* createDefaultValue() const override;
        bool haveEqualKeyValues(const DWJsonDictionary& a,
                                const DWJsonDictionary& b) const override;
    };
    class DoubleKey : public Key {
    public:
        using Key::Key;
        DWJsonData* createDefaultValue() const override;
        bool haveEqualKeyValues(const DWJsonDictionary& a,
                                const DWJsonDictionary& b) const override;
    };
    class StringKey : public Key {
    public:
        using Key::Key;
        DWJsonData* createDefaultValue() const override;
        bool haveEqualKeyValues(const DWJsonDictionary& a,
                                const DWJsonDictionary& b) const override;
    };
    class BoolKey : public Key {
    public:
        using Key::Key;
        DWJsonData* createDefaultValue() const override;
        bool haveEqualKeyValues(const DWJsonDictionary& a,
                                const DWJsonDictionary& b) const override;
    };
    class ObjectKey : public Key {
    public:
        using Key::Key;
        DWJsonData* createDefaultValue() const override;
        bool haveEqualKeyValues(const DWJsonDictionary& a,
                                const DWJsonDictionary& b) const override;
    };
    class ArrayKey : public Key {
    public:
        using Key::Key;
        DWJsonData* createDefaultValue() const override;
        bool haveEqualKeyValues(const DWJsonDictionary& a,
                                const DWJsonDictionary& b) const override;
    };

    // The key of that name in the map, or null.
    static const Key* findKey(const KeyMap& keyMap, const std::string& name);

    // Holds the given object (ownership passes), or a new empty one.
    explicit DWJsonDictionary(DWJsonObject* json = nullptr);
    ~DWJsonDictionary() override;

    // The dictionary's lock is its data holder's recursive lock.
    void lock() override;
    bool try_lock() override;
    void unlock() override;

    // The key under which the dictionary is filed.
    virtual std::string getKey() = 0;
    // The exported form of a stored value (ownership passes in and back); unchanged by default.
    virtual DWJsonData* exportValue(const std::string& name, DWJsonData* value);
    virtual const KeyMap& getKeyMap() const = 0;
    // Members whose values are masked in dumps; classes with further credentials extend it.
    virtual bool isCredentialMember(const std::string& name) const;

    std::string getString(const Key& key);
    void setString(const Key& key, const std::string& value);
    int64_t calc64(const Key& key);
    void setInt64(const Key& key, int64_t value);
    void increment(const Key& key, int64_t amount);
    void remove(const Key& key);

    // The shared data holder; the other accessors are used on it with the key's name.
    const boost::shared_ptr<DWJsonLockingData>& getData() const { return m_data; }

    // A copy of the member under the key's name, or null.
    DWJsonData* getJsonClone(const Key& key);
    // Copies the exported members (all of the key map, or those named) into output.
    void exportToJson(const std::vector<std::string>& names, DWJsonObject* output, bool all);
    // Logs the content at Warn, credentials masked, cut into log-sized blocks.
    static void logData(DWJsonDictionary& dictionary);

    void loadJson(DWJsonObject* json) override;
    void clear() override;
    DWJsonObject* getJsonRepresentation() override;
    DWJsonObject* getPersistentJson() override;
    // The held data's version: every write to it moves the number.
    uint64_t getContentVersion() override;

private:
    boost::shared_ptr<DWJsonLockingData> m_data;
};

// A hash map from text key to shared items, without a lock of its own.
template <class T>
class DWNonLockingMap : private boost::noncopyable {
public:
    using Item = boost::shared_ptr<T>;
    using Map = std::unordered_map<std::string, Item>;

    // Stores the item when the key is free; false (nothing stored) when it is taken.
    bool insert(const std::string& key, const Item& item) {
        return m_map.emplace(key, item).second;
    }
    // Stores the item, replacing an entry of the same key.
    void set(const std::string& key, const Item& item) { m_map[key] = item; }
    Item get(const std::string& key) const {
        auto it = m_map.find(key);
        return it == m_map.end() ? Item() : it->second;
    }
    // True when that very object is stored under some key.
    bool containsValue(const Item& item) const {
        for (const auto& entry : m_map) {
            if (entry.second == item) return true;
        }
        return false;
    }
    std::vector<std::string> getKeys() const {
        std::vector<std::string> keys;
        keys.reserve(m_map.size());
        for (const auto& entry : m_map) keys.push_back(entry.first);
        return keys;
    }
    size_t size() const { return m_map.size(); }
    void clear() { m_map.clear(); }
    void erase(const std::string& key) { m_map.erase(key); }
    // The map itself, for callers that hold the lock of the owner.
    const Map& getMap() const { return m_map; }

private:
    Map m_map;
};

// The same map with every operation under the map's recursive lock.
template <class T>
class DWExclusiveLockingMap : public DWSimpleLockable<DWSpinRecursiveMutex>,
                              public DWNonLockingMap<T> {
public:
    using Base = DWNonLockingMap<T>;
    using Item = typename Base::Item;

    bool insert(const std::string& key, const Item& item) {
        DWAutoLock guard(*this);
        return Base::insert(key, item);
    }
    void set(const std::string& key, const Item& item) {
        DWAutoLock guard(*this);
        Base::set(key, item);
    }
    Item get(const std::string& key) {
        DWAutoLock guard(*this);
        return Base::get(key);
    }
    bool containsValue(const Item& item) {
        DWAutoLock guard(*this);
        return Base::containsValue(item);
    }
    std::vector<std::string> getKeys() {
        DWAutoLock guard(*this);
        return Base::getKeys();
    }
    size_t size() {
        DWAutoLock guard(*this);
        return Base::size();
    }
    void clear() {
        DWAutoLock guard(*this);
        Base::clear();
    }
    void erase(const std::string& key) {
        DWAutoLock guard(*this);
        Base::erase(key);
    }
};

// A persistable map from text key to shared dictionaries of one class.
class DWJsonDictionaryCollection : public DWPersistable {
public:
    using Item = boost::shared_ptr<DWJsonDictionary>;
    using KeyMap = DWJsonDictionary::KeyMap;

    DWJsonDictionaryCollection() = default;
    DWJsonDictionaryCollection(const DWJsonDictionaryCollection&) = delete;
    DWJsonDictionaryCollection& operator=(const DWJsonDictionaryCollection&) = delete;
    ~DWJsonDictionaryCollection() override;

    // Imports saved items: non-objects dropped, undeclared members stripped, items that
    // isValidItem rejects dropped; then the collection holds exactly the rest.
    void loadJson(DWJsonObject* json) override;
    void clear() override;
    DWJsonObject* getJsonRepresentation() override;
    DWJsonObject* getPersistentJson() override;
    // Items are visited under the collection's lock; a version is its data holder's. Exports
    // of some items pass through adjustJsonForExport as the whole collection's do.
    bool visitItemVersions(const ItemVisitor& visit) override;
    DWJsonObject* getPersistentItemsJson(const std::vector<std::string>& keys) override;

    virtual const KeyMap& getItemKeyMap() const = 0;
    // Accepts or rejects an item on import; accepts every item by default.
    virtual bool isValidItem(const std::string& key, DWJsonObject* item);
    // A new item dictionary over the JSON (ownership passes; null gives an empty item).
    virtual Item createItem(DWJsonObject* json) = 0;
    virtual void adjustJsonForImport(DWJsonObject* json);
    virtual void adjustJsonForExport(DWJsonObject* json);
    // Item members whose values are masked in dumps.
    virtual bool isCredentialMember(const std::string& name) const;

    Item get(const std::string& key);
    // The item when it was stored, an empty pointer when the key was taken.
    Item add(const std::string& key, const Item& item);
    Item createAndAdd(const std::string& key);
    Item getOrCreate(const std::string& key);
    bool containsItem(const Item& item);
    void remove(const std::string& key);
    // True when the collection holds the item and an owner beyond the collection and the
    // caller still holds it (take the item by reference: a copy would count as an owner).
    bool isInUse(const Item& item);
    std::vector<std::string> getKeys();
    size_t size();
    void logData();

    // The items; its lock is the collection's lock.
    DWExclusiveLockingMap<DWJsonDictionary>& getItems() { return m_items; }

private:
    DWExclusiveLockingMap<DWJsonDictionary> m_items;
};
