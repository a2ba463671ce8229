// The persistent-data journal: the state file that keeps what must survive a restart (files,
// stored requests, support resources, global state, cookies) as full rewrites followed by
// appended change records, and the base of the client's global state dictionary.
//
// File layout: a sequence of JSON records in the indented form of level 0, no header, no
// trailer. A full rewrite writes one record {"updates": {label: whole state}} per label, each
// directly after the previous one's closing brace. A change save appends "\n" and one record
// {"updates": {label: changed members}, "deletions": {label: {removed: null}}}, either member
// left out when empty. Reading merges the records in order; any white space may separate them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/core/noncopyable.hpp>

#include "DWJson.h"
#include "DWJsonDictionary.h"

// The global client state; the client registers its keys in the global key map.
class DWGlobalData : public DWJsonDictionary {
public:
    explicit DWGlobalData(DWJsonObject* json = nullptr) : DWJsonDictionary(json) {}

    static KeyMap& getGlobalKeyMap();

    std::string getKey() override { return "DWGlobalData"; }
    const KeyMap& getKeyMap() const override { return getGlobalKeyMap(); }
};

class DWPersistentData : private boost::noncopyable {
public:
    // Label (section name in the file) to persistable; the store does not own them.
    using PersistableMap = std::unordered_map<std::string, DWPersistable*>;

    // Every label starts without a baseline; a null persistable is an assertion.
    DWPersistentData(const PersistableMap& persistables, const std::string& path);
    virtual ~DWPersistentData();

    // Replaces the persistables and forgets every baseline.
    void setPersistableMap(const PersistableMap& persistables);
    // Clears every persistable and loads it from the journal. A journal that fails part-way is
    // logged, kept beside the state file as "<name>.bad" (copied, or moved when it cannot be
    // read; an earlier ".bad" is kept as "<name>.bad.<time stamp>", the oldest of those removed
    // past four), and what its good records built is loaded. A label whose section is not an
    // object loads nothing; the journal is kept the same way, and full saves write the section
    // back as read while its persistable stays empty. When it can be neither read nor kept,
    // saveFull and saveChanges refuse to replace it until an import succeeds. Baselines are not
    // touched: the owner follows with saveFull.
    void jsonImport();
    // Replaces the file atomically with the whole persistent state; false when it could not be
    // written (the next saveChanges then tries a full rewrite again).
    bool saveFull();
    // Appends the changes since the last save as one record (nothing when nothing changed). A
    // label without a baseline gets one and writes nothing. When the file no longer matches the
    // baselines (a failed write), this calls recoverFileBehind instead; persistJsonDiff may
    // rewrite the whole file too, whose baselines are then kept. False on a failed write.
    bool saveChanges();

    // Merges every record of the journal at path into target, in order; true also for a missing
    // or empty file. On false, error says why and target holds the records before the bad one.
    static bool mergeJournalFile(DWJsonObject* target, std::string& error, const std::string& path);

    const std::string& getPath() const { return m_path; }

protected:
    // After every full save, with the text written (its length is the file's size).
    virtual void onFullSave(const std::string& text);
    // After every change save, with the text persistJsonDiff reported.
    virtual void onChangesSaved(const std::string& text);
    // Writes one change record; text becomes "\n" plus the record's text, or a lone "\n" when
    // the record is empty and nothing is written. False when the file could not be written.
    virtual bool persistJsonDiff(const DWJsonObject* record, std::string& text);
    // Brings the file back in line with the state after a failed write; saveFull by default.
    virtual bool recoverFileBehind();
    // For a store that holds only some of the file's labels: rewrites the file atomically with
    // what it holds for the other labels (the records before a torn one) and the current state
    // of its own, which become the baselines. Refused (false, logged) when the file cannot be
    // read, as the rewrite would drop the other labels. onFullSave is not called: a subclass
    // must not take this for a full save of its own.
    bool rewriteKeepingOtherLabels();

private:
    enum class MergeResult { MERGED, BAD_RECORD, UNREADABLE };
    static MergeResult _mergeJournal(DWJsonObject* target, std::string& error,
                                     const std::string& path);

    void _setPersistables(const PersistableMap& persistables);
    void _clearUnloaded();
    // Copies the journal to "<name>.bad" (moves it when it cannot be read), the earlier copy
    // kept under its time stamp; sets m_unkeptJournal when neither works.
    void _keepDamagedJournal();
    void _rotateDamagedCopies(const std::string& bad);
    void _clearBaselines();
    // True (and logged) while saving would replace a journal that was neither read nor kept.
    bool _refuseUnkeptJournal();

    // What a label's items were as of its baseline, for persistables that visit their items:
    // a change save then exports and compares only the items whose identity or version moved.
    struct ItemStamp {
        const void* item = nullptr;
        uint64_t version = 0;
        uint64_t pass = 0;
        // The item's member in the baseline, in the compact text form, while the baseline is
        // held that way.
        std::string saved;
    };
    struct ItemTracker {
        // Set while the baseline holds exactly one member per stamped item, under its key.
        bool valid = false;
        // Set while the baseline is held as the stamps' texts instead of a tree (its label's
        // entry in m_baselines is then null): a record takes a fraction of its tree's memory,
        // and a change save parses only the items that changed.
        bool compact = false;
        uint64_t pass = 0;
        std::unordered_map<std::string, ItemStamp> stamps;
        // The persistable's content version as of the baseline (read before its export), or 0:
        // while it stands there, a change save neither exports nor compares the label.
        uint64_t contentVersion = 0;
    };
    // A change save's result for one label, applied once the record is in the file.
    struct PendingLabel;

    // Stamps the persistable's items into tracker (before its export, so that a change made
    // during the export shows at the next save); false when it does not visit items.
    static bool _stampItems(DWPersistable& persistable, ItemTracker& tracker);
    // Valid when the baseline's members are exactly the stamped items.
    static void _checkTracker(const DWJsonObject& baseline, ItemTracker& tracker);
    // A valid tracker takes the baseline over as texts and frees the tree; otherwise nothing.
    static void _compactBaseline(DWJsonObject*& baseline, ItemTracker& tracker);
    // The label's baseline as a tree (made again from the texts of a compact one, which then
    // becomes a tree again), or null before the first save.
    DWJsonObject* _baselineTree(const std::string& label);
    // An item's member in the baseline, or null when absent; read back from its text into
    // holder when the baseline is compact.
    static const DWJsonData* _baselineItem(const DWJsonObject* baseline, const ItemTracker& tracker,
                                           const std::string& key,
                                           std::unique_ptr<DWJsonData>& holder);
    // The changes of a tracked label into updates and deletions, from the changed items alone;
    // false when the export of those items does not fit the baseline member for member (the
    // label is then compared whole).
    bool _diffChangedItems(DWPersistable& persistable, const DWJsonObject* baseline,
                           ItemTracker& tracker, DWJsonObject* updates, DWJsonObject* deletions,
                           PendingLabel& pending);
    // One label's changes since its baseline into updates and deletions, compared item by item
    // when tracked and whole otherwise; its new baseline waits in pending.
    void _diffLabel(const std::string& label, DWPersistable& persistable, DWJsonObject* updates,
                    DWJsonObject* deletions, PendingLabel& pending);
    // A label's pending result becomes its baseline, once the record is in the file.
    void _applyPending(PendingLabel& label);

    // Label to the JSON the file holds for it as of the last save; null before the first one
    // and while its tracker holds it compact.
    std::unordered_map<std::string, DWJsonObject*> m_baselines;
    std::unordered_map<std::string, ItemTracker> m_trackers;
    PersistableMap m_persistables;
    std::string m_path;
    // Label to the value a section held that was not an object (so nothing was loaded): full
    // saves write it back while the persistable stays empty.
    std::unordered_map<std::string, DWJsonData*> m_unloaded;
    // Set when a write failed, so the file and the baselines may differ.
    bool m_fileBehind = false;
    // Set by an import that could neither read the file nor keep it as ".bad".
    bool m_unkeptJournal = false;
    // Counts full saves, so saveChanges sees one made from inside persistJsonDiff.
    uint64_t m_fullSaves = 0;
};
