#include "CLIPersistentData.h"

#include "CLIConfig.h"
#include "CLIConstants.h"
#include "DW.h"
#include "DWFile.h"
#include "DWStrUtils.h"

CLIPersistentData::CLIPersistentData(const std::string& folder, const PersistableMap& sections,
                                     CLIConfig& configuration)
    : DWPersistentData(sections, folder + "/" + CLIConstants::S_STATE_FILE),
      m_folder(folder),
      m_configuration(configuration) {}

CLIPersistentData::~CLIPersistentData() = default;

void CLIPersistentData::onFullSave(const std::string& text) {
    m_baseSize = static_cast<int64_t>(text.size());
    m_currentSize = m_baseSize;
}

double CLIPersistentData::_rewriteRatio() {
    if (!m_configuration.contains(CLIConfig::StateFullRewriteRatio)) return S_DEFAULT_REWRITE_RATIO;
    return m_configuration.getDouble(CLIConfig::StateFullRewriteRatio);
}

bool CLIPersistentData::persistJsonDiff(const DWJsonObject* record, std::string& text) {
    text = "\n";
    if (record->empty()) return true;
    record->serializeTo(text, 0);
    m_currentSize += static_cast<int64_t>(text.size());
    const double ratio = _rewriteRatio();
    if (m_baseSize > 0 &&
        static_cast<double>(m_baseSize) * ratio < static_cast<double>(m_currentSize)) {
        std::string ratioText;
        DWStringAppendDouble(ratioText, ratio);
        DW_LOG_INFO(DWLogCh::DW_PERSISTENT_DATA, CLIConstants::S_STATE_FILE +
                                                     " increased in size by " + ratioText +
                                                     "x, doing full rewrite.");
        // The rewrite holds the whole current state, this record included.
        return saveFull();
    }
    // A failed append still counts: the file may hold part of the line. The journal then
    // rewrites the whole file on its next save.
    return DWFileAppend(getPath(), text.data(), static_cast<int32_t>(text.size()));
}

bool CLIPersistentData::recoverFileBehind() {
    if (m_baseSize > 0) return saveFull();
    return rewriteKeepingOtherLabels();
}
