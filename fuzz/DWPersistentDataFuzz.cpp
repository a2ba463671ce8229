// The state file is read back at every start, whatever a crash or a damaged disk left in it: the
// import must not crash, and what it loaded must survive full saves and fresh imports without
// error and, once numbers have been written once, unchanged (a failed import loads what its good
// records built, so the same holds for it).
//
// Input: one byte picking a record to put in front, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "DWFile.h"
#include "DWJson.h"
#include "DWPersistentData.h"

namespace {

class ObjectPersistable : public DWPersistable {
public:
    void loadJson(DWJsonObject* json) override {
        m_data.copyFrom(*json);
        delete json;
    }
    void clear() override { m_data.clear(); }
    DWJsonObject* getJsonRepresentation() override {
        return DWJsonCast<DWJsonObject>(m_data.clone());
    }
    DWJsonObject* getPersistentJson() override { return getJsonRepresentation(); }

private:
    DWJsonObject m_data;
};

const char* const HEADS[] = {
    "",
    "{\"updates\":{\"a\":{\"x\":1,\"n\":{\"m\":[1,\"s\"]}}}}\n",
    "{\"updates\":{\"a\":{\"x\":1},\"b\":{\"y\":true}}}\n{\"deletions\":{\"a\":{\"x\":null}}}",
    "{\"updates\":{\"b\":{\"n\":{\"k\":2}}}}\n{\"updates\":",
};

// One folder for the whole run under XDG_DATA_HOME, removed at exit; never freed, so that it
// outlives the exit handler.
const std::string& folder() {
    static const std::string* path = [] {
        const char* base = std::getenv("XDG_DATA_HOME");
        const std::string parent = base && *base ? base : "/tmp";
        std::filesystem::create_directories(parent);
        auto* made = new std::string(parent + "/journal-fuzz-XXXXXX");
        if (!mkdtemp(made->data())) abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
        });
        return made;
    }();
    return *path;
}

// The persistent JSON of every label, as one object.
DWJsonObject* state(const DWPersistentData::PersistableMap& map) {
    DWJsonObject* all = new DWJsonObject();
    for (const auto& [label, persistable] : map)
        all->replace(label, persistable->getPersistentJson());
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string path = folder() + "/tov_state.json";
    const std::string file = std::string(HEADS[data[0] & 0x03]) +
                             std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!DWFileSaveString(path, file)) abort();
    DWFileDelete(path + ".bad");

    ObjectPersistable a, b;
    DWPersistentData::PersistableMap map = {{"a", &a}, {"b", &b}};
    DWPersistentData store(map, path);
    store.jsonImport();
    if (!store.saveFull()) abort();
    DWFileDelete(path + ".bad");

    ObjectPersistable a2, b2;
    DWPersistentData::PersistableMap again = {{"a", &a2}, {"b", &b2}};
    DWPersistentData fresh(again, path);
    fresh.jsonImport();
    DWJsonObject* reloaded = state(again);
    // What a full save wrote must read without error.
    if (DWFileExists(path + ".bad")) abort();
    // Numbers are written with 15 significant digits, so the first round may round them; from
    // then on a save and a fresh import must change nothing.
    if (!fresh.saveFull()) abort();
    ObjectPersistable a3, b3;
    DWPersistentData::PersistableMap third = {{"a", &a3}, {"b", &b3}};
    DWPersistentData last(third, path);
    last.jsonImport();
    DWJsonObject* stable = state(third);
    if (DWFileExists(path + ".bad")) abort();
    if (!reloaded->equals(stable)) abort();
    delete reloaded;
    delete stable;
    return 0;
}
