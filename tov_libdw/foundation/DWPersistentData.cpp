#include "DWPersistentData.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include "DW.h"
#include "DWFile.h"
#include "DWJsonLocking.h"
#include "DWLog.h"

namespace {

const char* const S_UPDATES = "updates";
const char* const S_DELETIONS = "deletions";
// Damaged copies kept besides the newest "<name>.bad".
const size_t S_OLDER_DAMAGED_COPIES = 4;

std::string className(const DWPersistable& persistable) {
    return boost::core::demangle(typeid(persistable).name());
}

// part under key in all when it holds anything; freed otherwise.
void keepUnlessEmpty(DWJsonObject& all, const std::string& key, DWJsonObject* part) {
    if (!part->empty())
        all.replace(key, part);
    else
        delete part;
}

}  // namespace

DWJsonDictionary::KeyMap& DWGlobalData::getGlobalKeyMap() {
    static KeyMap map;
    return map;
}

DWPersistentData::DWPersistentData(const PersistableMap& persistables, const std::string& path)
    : m_path(path) {
    _setPersistables(persistables);
}

DWPersistentData::~DWPersistentData() {
    _clearBaselines();
    _clearUnloaded();
}

void DWPersistentData::_setPersistables(const PersistableMap& persistables) {
    for (auto it = persistables.begin(); it != persistables.end(); ++it)
        DW_ASSERT(DWLogCh::DW_PERSISTENT_DATA, it->second);
    m_persistables = persistables;
    for (const auto& entry : m_persistables) m_baselines[entry.first] = nullptr;
}

void DWPersistentData::_clearBaselines() {
    for (auto& entry : m_baselines) delete entry.second;
    m_baselines.clear();
    m_trackers.clear();
}

void DWPersistentData::setPersistableMap(const PersistableMap& persistables) {
    _clearBaselines();
    _clearUnloaded();
    _setPersistables(persistables);
    // New labels have no baseline; the next change save only takes them as they are.
    m_fileBehind = false;
}

void DWPersistentData::jsonImport() {
    for (const auto& entry : m_persistables) entry.second->clear();
    DWJsonObject base;
    for (const auto& entry : m_persistables) {
        base.replace(entry.first, entry.second->getJsonRepresentation());
        DW_LOG_TRACE(DWLogCh::DW_PERSISTENT_DATA, "Merged '" + entry.first + "' labels");
    }
    std::string error;
    m_unkeptJournal = false;
    _clearUnloaded();
    bool kept = false;
    if (!mergeJournalFile(&base, error, m_path)) {
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, error);
        // The next full save replaces the file with what could be read; keep the original.
        _keepDamagedJournal();
        kept = true;
    }
    for (const auto& entry : m_persistables) {
        DWPersistable* persistable = entry.second;
        DWJsonData* value = base.get(entry.first);
        if (const DWJsonObject* object = DWJsonCast<DWJsonObject>(value)) {
            persistable->loadJson(DWJsonCast<DWJsonObject>(object->clone()));
            DW_LOG_TRACE(DWLogCh::DW_PERSISTENT_DATA, "Imported JSON objects for label " +
                                                          entry.first + " into object " +
                                                          className(*persistable));
        } else {
            DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA,
                        "Tried to load non-object JSON into object " + className(*persistable) +
                            ". Aborting. Got: " + DWJsonMaskedText(value));
            // The section is damaged, not empty: the journal is kept, and full saves write the
            // section back as it was read until it holds something again.
            if (!kept) _keepDamagedJournal();
            kept = true;
            if (value != nullptr) m_unloaded[entry.first] = value->clone();
        }
        persistable->postProcessImport();
    }
}

void DWPersistentData::_clearUnloaded() {
    for (auto& entry : m_unloaded) delete entry.second;
    m_unloaded.clear();
}

void DWPersistentData::_keepDamagedJournal() {
    const std::string bad = m_path + ".bad";
    // The same damage found again (a section written back as read) is kept once, so that
    // restarts do not push the first copy out.
    std::string current, newest;
    if (DWFileLoad(current, m_path) && DWFileExists(bad) && DWFileLoad(newest, bad) &&
        current == newest) {
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, "The unreadable journal is kept as " + bad);
        return;
    }
    _rotateDamagedCopies(bad);
    if (DWFileCopy(m_path, bad)) {
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, "Kept the unreadable journal as " + bad);
    } else if (DWFileMove(m_path, bad)) {
        // A file that cannot be read cannot be copied either; a rename needs no read access.
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, "Moved the unreadable journal to " + bad);
    } else {
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, "Couldn't keep the unreadable journal as " + bad);
        m_unkeptJournal = true;
    }
}

void DWPersistentData::_rotateDamagedCopies(const std::string& bad) {
    // The newest damaged copy is "<name>.bad"; an older one keeps its own name, "<name>.bad."
    // and the time it was made, so that a second damage never overwrites the first's records.
    if (!DWFileExists(bad)) return;
    // Stamped to the nanosecond, so that copies made within one second still sort by age.
    struct stat st {};
    if (::stat(bad.c_str(), &st) != 0) return;
    const time_t when = st.st_mtim.tv_sec;
    struct tm parts {};
    char buffer[48] = "";
    if (gmtime_r(&when, &parts) == nullptr ||
        strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &parts) == 0)
        snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(when));
    char nanos[16];
    snprintf(nanos, sizeof nanos, ".%09ld", static_cast<long>(st.st_mtim.tv_nsec));
    const std::string stamp = std::string(buffer) + nanos;
    std::string older = bad + "." + stamp;
    for (int n = 1; DWFileExists(older) || DWDirExists(older); ++n)
        older = bad + "." + stamp + "_" + std::to_string(n);
    if (!DWFileMove(bad, older)) return;
    DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, "Kept the earlier damaged journal as " + older);
    const size_t slash = bad.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : bad.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? bad : bad.substr(slash + 1)) + ".";
    std::map<std::string, bool> entries;
    if (!DWDirList(folder, entries, "")) return;
    std::vector<std::string> copies;
    for (const auto& entry : entries) {
        if (!entry.second && entry.first.compare(0, prefix.size(), prefix) == 0)
            copies.push_back(entry.first);
    }
    // Oldest first: the stamps sort by time (a "_<n>" of the same second after it).
    std::sort(copies.begin(), copies.end());
    for (size_t i = 0; i + S_OLDER_DAMAGED_COPIES < copies.size(); ++i) {
        const std::string victim = (slash == std::string::npos ? "" : folder) + copies[i];
        if (DWFileDelete(victim))
            DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA,
                        "Removed the oldest damaged journal " + victim);
    }
}

bool DWPersistentData::mergeJournalFile(DWJsonObject* target, std::string& error,
                                        const std::string& path) {
    return _mergeJournal(target, error, path) == MergeResult::MERGED;
}

DWPersistentData::MergeResult DWPersistentData::_mergeJournal(DWJsonObject* target,
                                                              std::string& error,
                                                              const std::string& path) {
    error.clear();
    std::string text;
    if (!DWFileLoad(text, path)) {
        // Missing reads as empty; a file that is there but unreadable must not pass for empty,
        // or the next full save would replace it.
        if (!DWFileExists(path)) return MergeResult::MERGED;
        error = "Error loading data from " + path + ": the file could not be read";
        return MergeResult::UNREADABLE;
    }
    if (text.size() >= DWJsonData::S_NPOS) {
        error = "Error loading data from " + path + ": the file is too large";
        return MergeResult::UNREADABLE;
    }
    uint32_t offset = 0;
    for (;;) {
        offset = DWJsonData::skipWhiteSpace(text, offset);
        if (offset == DWJsonData::S_NPOS) return MergeResult::MERGED;
        std::string parseError;
        DWJsonData* value = DWJsonData::parseValue(text, offset, parseError);
        if (!parseError.empty()) {
            delete value;
            error = "Error loading data from " + path + ": " + parseError;
            return MergeResult::BAD_RECORD;
        }
        const DWJsonObject* record = DWJsonCast<DWJsonObject>(value);
        const DWJsonData* updates = record != nullptr ? record->get(S_UPDATES) : nullptr;
        const DWJsonData* deletions = record != nullptr ? record->get(S_DELETIONS) : nullptr;
        if (record == nullptr) {
            error = "Can only merge DWJsonObject data types! Got: " + DWJsonMaskedText(value);
        } else if (updates != nullptr && DWJsonCast<DWJsonObject>(updates) == nullptr) {
            error = "Found update JSON of non-object type, aborting import. Got: " +
                    DWJsonMaskedText(updates);
        } else if (deletions != nullptr && DWJsonCast<DWJsonObject>(deletions) == nullptr) {
            error = "Found deletions JSON of non-object type, aborting import. Got: " +
                    DWJsonMaskedText(deletions);
        }
        if (!error.empty()) {
            delete value;
            return MergeResult::BAD_RECORD;
        }
        if (updates != nullptr) target->mergeUpdates(DWJsonCast<DWJsonObject>(updates));
        if (deletions != nullptr) target->applyDeletions(DWJsonCast<DWJsonObject>(deletions));
        delete value;
    }
}

bool DWPersistentData::_refuseUnkeptJournal() {
    if (!m_unkeptJournal) return false;
    DW_LOG_ERROR(DWLogCh::DW_PERSISTENT_DATA, "Not saving to " + m_path +
                                                  ": it could be neither read nor kept as " +
                                                  m_path + ".bad, and saving would replace it.");
    return true;
}

bool DWPersistentData::saveFull() {
    if (_refuseUnkeptJournal()) return false;
    ++m_fullSaves;
    std::string text;
    for (const auto& entry : m_persistables) {
        ItemTracker& tracker = m_trackers[entry.first];
        const bool tracked = _stampItems(*entry.second, tracker);
        tracker.contentVersion = entry.second->getContentVersion();
        DWJsonObject*& baseline = m_baselines[entry.first];
        delete baseline;
        baseline = entry.second->getPersistentJson();
        if (tracked) _checkTracker(*baseline, tracker);
        DWJsonObject record;
        DWJsonObject* labels = new DWJsonObject();
        record.replace(S_UPDATES, labels);
        auto unloaded = m_unloaded.find(entry.first);
        if (unloaded != m_unloaded.end() && baseline->empty()) {
            labels->replace(entry.first, unloaded->second->clone());
            record.serializeTo(text, 0);
            _compactBaseline(baseline, tracker);
            continue;
        }
        if (unloaded != m_unloaded.end()) {
            delete unloaded->second;
            m_unloaded.erase(unloaded);
        }
        // The baseline is written as it is, lent to the record rather than copied.
        labels->replace(entry.first, baseline);
        record.serializeTo(text, 0);
        labels->take(entry.first);
        _compactBaseline(baseline, tracker);
    }
    const bool ok = DWFileSaveString(m_path, text);
    // The baselines are the new state either way; until a full save succeeds the file is
    // older than them, and appending differences to it would lose changes.
    m_fileBehind = !ok;
    if (!ok) {
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA,
                    "Couldn't rewrite " + m_path + "; the next save tries again.");
        return false;
    }
    onFullSave(text);
    return true;
}

struct DWPersistentData::PendingLabel {
    std::string label;
    // The whole new baseline (a label compared whole), or null.
    DWJsonObject* current = nullptr;
    // A tracked label: the changed items' export, the keys gone, the changed items' stamps.
    DWJsonObject* items = nullptr;
    std::vector<std::string> changed;
    std::vector<std::string> gone;
    std::vector<std::pair<std::string, ItemStamp>> stamps;
    // A label compared whole: its items as stamped before the export.
    ItemTracker fresh;
    bool tracked = false;

    void discard() {
        delete current;
        delete items;
        current = items = nullptr;
    }
};

bool DWPersistentData::_stampItems(DWPersistable& persistable, ItemTracker& tracker) {
    tracker.valid = false;
    tracker.compact = false;
    tracker.stamps.clear();
    const uint64_t pass = tracker.pass;
    return persistable.visitItemVersions(
        [&tracker, pass](const std::string& key, const void* item, uint64_t version) {
            tracker.stamps[key] = ItemStamp{item, version, pass, {}};
        });
}

void DWPersistentData::_checkTracker(const DWJsonObject& baseline, ItemTracker& tracker) {
    tracker.valid = baseline.size() == tracker.stamps.size();
    for (auto it = tracker.stamps.begin(); tracker.valid && it != tracker.stamps.end(); ++it)
        tracker.valid = baseline.contains(it->first);
}

void DWPersistentData::_compactBaseline(DWJsonObject*& baseline, ItemTracker& tracker) {
    if (baseline == nullptr || !tracker.valid) return;
    for (auto& stamp : tracker.stamps) {
        if (baseline->get(stamp.first) == nullptr) {
            for (auto& undone : tracker.stamps) std::string().swap(undone.second.saved);
            return;
        }
    }
    for (auto& stamp : tracker.stamps) {
        std::string& saved = stamp.second.saved;
        saved.clear();
        baseline->get(stamp.first)->serializeTo(saved, -1);
        // The text stays for as long as the item is unchanged: no spare capacity.
        saved.shrink_to_fit();
    }
    delete baseline;
    baseline = nullptr;
    tracker.compact = true;
}

DWJsonObject* DWPersistentData::_baselineTree(const std::string& label) {
    DWJsonObject*& baseline = m_baselines[label];
    ItemTracker& tracker = m_trackers[label];
    if (baseline != nullptr || !tracker.compact) return baseline;
    baseline = new DWJsonObject();
    for (auto& stamp : tracker.stamps) {
        std::unique_ptr<DWJsonData> holder;
        if (_baselineItem(nullptr, tracker, stamp.first, holder) != nullptr)
            baseline->replace(stamp.first, holder.release());
        std::string().swap(stamp.second.saved);
    }
    tracker.compact = false;
    return baseline;
}

const DWJsonData* DWPersistentData::_baselineItem(const DWJsonObject* baseline,
                                                  const ItemTracker& tracker,
                                                  const std::string& key,
                                                  std::unique_ptr<DWJsonData>& holder) {
    if (!tracker.compact) return baseline != nullptr ? baseline->get(key) : nullptr;
    auto it = tracker.stamps.find(key);
    if (it == tracker.stamps.end()) return nullptr;
    std::string error;
    holder.reset(DWJsonData::parse(it->second.saved, &error));
    if (holder == nullptr || !error.empty()) {
        // Only the writer's own text is read here; unreadable, the item counts as new.
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA,
                    "The saved form of an item could not be read back: " + error);
        holder.reset();
    }
    return holder.get();
}

bool DWPersistentData::_diffChangedItems(DWPersistable& persistable, const DWJsonObject* baseline,
                                         ItemTracker& tracker, DWJsonObject* updates,
                                         DWJsonObject* deletions, PendingLabel& pending) {
    const uint64_t pass = ++tracker.pass;
    size_t matched = 0;
    const bool visited = persistable.visitItemVersions(
        [&](const std::string& key, const void* item, uint64_t version) {
            auto it = tracker.stamps.find(key);
            if (it != tracker.stamps.end()) {
                ++matched;
                it->second.pass = pass;
                if (it->second.item == item && it->second.version == version) return;
            }
            pending.changed.push_back(key);
            pending.stamps.emplace_back(key, ItemStamp{item, version, pass, {}});
        });
    if (!visited) return false;
    if (matched != tracker.stamps.size()) {
        for (const auto& stamp : tracker.stamps) {
            if (stamp.second.pass != pass) pending.gone.push_back(stamp.first);
        }
    }
    pending.items = pending.changed.empty() ? new DWJsonObject()
                                            : persistable.getPersistentItemsJson(pending.changed);
    // An export that renamed, added or dropped members is compared the long way.
    bool fits = pending.items->size() == pending.changed.size();
    for (size_t i = 0; fits && i < pending.changed.size(); ++i)
        fits = pending.items->contains(pending.changed[i]);
    if (!fits) {
        pending.discard();
        pending.changed.clear();
        pending.gone.clear();
        pending.stamps.clear();
        return false;
    }
    for (const std::string& key : pending.changed) {
        const DWJsonData* now = pending.items->get(key);
        std::unique_ptr<DWJsonData> holder;
        const DWJsonData* before = _baselineItem(baseline, tracker, key, holder);
        const DWJsonObject* beforeObject = DWJsonCast<DWJsonObject>(before);
        const DWJsonObject* nowObject = DWJsonCast<DWJsonObject>(now);
        if (before == nullptr) {
            updates->replace(key, now->clone());
        } else if (beforeObject != nullptr && nowObject != nullptr) {
            DWJsonObject* nestedUpdates = new DWJsonObject();
            DWJsonObject* nestedDeletions = new DWJsonObject();
            beforeObject->computeDiff(nowObject, nestedUpdates, nestedDeletions);
            if (nestedUpdates->empty())
                delete nestedUpdates;
            else
                updates->replace(key, nestedUpdates);
            if (nestedDeletions->empty())
                delete nestedDeletions;
            else
                deletions->replace(key, nestedDeletions);
        } else if (!before->equals(now)) {
            updates->replace(key, now->clone());
        }
    }
    for (const std::string& key : pending.gone) {
        const bool held =
            tracker.compact ? tracker.stamps.count(key) != 0 : baseline->contains(key);
        if (held) deletions->replace(key, new DWJsonNull());
    }
    pending.tracked = true;
    return true;
}

void DWPersistentData::_diffLabel(const std::string& label, DWPersistable& persistable,
                                  DWJsonObject* updates, DWJsonObject* deletions,
                                  PendingLabel& pending) {
    pending.label = label;
    DWJsonObject* baseline = m_baselines[label];
    ItemTracker& tracker = m_trackers[label];
    const bool saved = baseline != nullptr || tracker.compact;
    const uint64_t version = persistable.getContentVersion();
    // Nothing written since the baseline's export: nothing to compare.
    if (saved && version != 0 && version == tracker.contentVersion) return;
    if (saved && tracker.valid &&
        _diffChangedItems(persistable, baseline, tracker, updates, deletions, pending))
        return;
    const bool stamped = _stampItems(persistable, pending.fresh);
    pending.fresh.contentVersion = version;
    DWJsonObject* current = persistable.getPersistentJson();
    if (stamped) _checkTracker(*current, pending.fresh);
    DWJsonObject* firstBaseline = nullptr;
    if (saved)
        baseline = _baselineTree(label);
    else
        baseline = firstBaseline = persistable.getPersistentJson();
    baseline->computeDiff(current, updates, deletions);
    delete firstBaseline;
    pending.current = current;
}

void DWPersistentData::_applyPending(PendingLabel& label) {
    DWJsonObject*& baseline = m_baselines[label.label];
    ItemTracker& tracker = m_trackers[label.label];
    if (label.current != nullptr) {
        delete baseline;
        baseline = label.current;
        label.current = nullptr;
        tracker.stamps.swap(label.fresh.stamps);
        tracker.valid = label.fresh.valid;
        tracker.compact = false;
        tracker.contentVersion = label.fresh.contentVersion;
        _compactBaseline(baseline, tracker);
        return;
    }
    if (!label.tracked) return;
    for (auto& stamp : label.stamps) {
        ItemStamp& kept = tracker.stamps[stamp.first];
        std::string saved = std::move(kept.saved);
        kept = stamp.second;
        kept.saved = std::move(saved);
    }
    for (const std::string& key : label.changed) {
        if (!tracker.compact) {
            baseline->replace(key, label.items->take(key));
            continue;
        }
        std::string& saved = tracker.stamps[key].saved;
        saved.clear();
        label.items->get(key)->serializeTo(saved, -1);
        saved.shrink_to_fit();
    }
    for (const std::string& key : label.gone) {
        if (!tracker.compact) baseline->remove(key);
        tracker.stamps.erase(key);
    }
    _compactBaseline(baseline, tracker);
    label.discard();
}

bool DWPersistentData::saveChanges() {
    if (_refuseUnkeptJournal()) return false;
    if (m_fileBehind) return recoverFileBehind();
    DWJsonObject record;
    DWJsonObject* allUpdates = new DWJsonObject();
    DWJsonObject* allDeletions = new DWJsonObject();
    record.replace(S_UPDATES, allUpdates);
    record.replace(S_DELETIONS, allDeletions);
    // The new baselines take effect only once the record is in the file.
    std::vector<PendingLabel> pending(m_persistables.size());
    size_t index = 0;
    for (const auto& entry : m_persistables) {
        DWJsonObject* updates = new DWJsonObject();
        DWJsonObject* deletions = new DWJsonObject();
        _diffLabel(entry.first, *entry.second, updates, deletions, pending[index++]);
        keepUnlessEmpty(*allUpdates, entry.first, updates);
        keepUnlessEmpty(*allDeletions, entry.first, deletions);
    }
    if (allUpdates->empty()) record.remove(S_UPDATES);
    if (allDeletions->empty()) record.remove(S_DELETIONS);
    std::string text;
    const uint64_t fullSavesBefore = m_fullSaves;
    const bool ok = persistJsonDiff(&record, text);
    // A full rewrite inside persistJsonDiff read the state again and set the baselines to what
    // it wrote; the snapshot above is older and would hide changes made in between.
    const bool rewritten = m_fullSaves != fullSavesBefore;
    if (!ok || rewritten) {
        for (PendingLabel& label : pending) label.discard();
        pending.clear();
    }
    if (!ok) {
        // Part of the record may have reached the file: only a full rewrite is safe now.
        m_fileBehind = true;
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, "Couldn't append the changes to " + m_path +
                                                     "; the next save rewrites the whole file.");
        return false;
    }
    for (PendingLabel& label : pending) _applyPending(label);
    onChangesSaved(text);
    return true;
}

bool DWPersistentData::recoverFileBehind() {
    return saveFull();
}

bool DWPersistentData::rewriteKeepingOtherLabels() {
    if (_refuseUnkeptJournal()) return false;
    DWJsonObject state;
    std::string error;
    const MergeResult read = _mergeJournal(&state, error, m_path);
    if (read == MergeResult::UNREADABLE) {
        DW_LOG_ERROR(DWLogCh::DW_PERSISTENT_DATA,
                     error +
                         "; not saving to it, as the rewrite would drop the sections this "
                         "journal does not hold.");
        return false;
    }
    // A torn last line is the failed append's own record, which the current state replaces.
    if (read == MergeResult::BAD_RECORD) DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA, error);
    ++m_fullSaves;
    std::vector<std::pair<std::string, DWJsonObject*>> written;
    for (const auto& entry : m_persistables) {
        DWJsonObject* current = entry.second->getPersistentJson();
        state.replace(entry.first, current->clone());
        written.emplace_back(entry.first, current);
    }
    std::string text;
    for (const auto& member : state) {
        DWJsonObject labels;
        labels.replace(member.first, member.second->clone());
        DWJsonObject record;
        record.replace(S_UPDATES, labels.clone());
        record.serializeTo(text, 0);
    }
    if (!DWFileSaveString(m_path, text)) {
        for (auto& entry : written) delete entry.second;
        DW_LOG_WARN(DWLogCh::DW_PERSISTENT_DATA,
                    "Couldn't rewrite " + m_path + "; the next save tries again.");
        return false;
    }
    for (auto& entry : written) {
        DWJsonObject*& baseline = m_baselines[entry.first];
        delete baseline;
        baseline = entry.second;
        // Compared whole at the next change save, which stamps the items again.
        m_trackers[entry.first].valid = false;
        m_trackers[entry.first].compact = false;
        m_trackers[entry.first].contentVersion = 0;
    }
    m_fileBehind = false;
    return true;
}

bool DWPersistentData::persistJsonDiff(const DWJsonObject* record, std::string& text) {
    text = "\n";
    if (record->empty()) return true;
    record->serializeTo(text, 0);
    return DWFileAppend(m_path, text.data(), static_cast<int32_t>(text.size()));
}

void DWPersistentData::onFullSave(const std::string&) {}

void DWPersistentData::onChangesSaved(const std::string&) {}
