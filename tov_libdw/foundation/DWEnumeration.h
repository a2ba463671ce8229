// Named enumerations: values are global objects with a text name, optionally an id, optionally
// registered in a name lookup; they are compared by identity.
#pragma once

#include <string>
#include <unordered_map>

class DWEnumeration {
public:
    explicit DWEnumeration(const std::string& name) : m_name(name) {}
    virtual ~DWEnumeration() = default;
    DWEnumeration(const DWEnumeration&) = delete;
    DWEnumeration& operator=(const DWEnumeration&) = delete;
    const std::string& toString() const { return m_name; }

private:
    const std::string m_name;
};

template <class IdType>
class DWEnumerationWithId : public DWEnumeration {
public:
    DWEnumerationWithId(const IdType& id, const std::string& name)
        : DWEnumeration(name), m_id(id) {}
    IdType getId() const { return m_id; }

private:
    const IdType m_id;
};

class DWEnumerationWithLookup : public DWEnumeration {
public:
    using LookupMap = std::unordered_map<std::string, DWEnumerationWithLookup*>;
    // Registers the value under its name; a name already in the map aborts ("result.second").
    DWEnumerationWithLookup(const std::string& name, LookupMap& lookup);
};
