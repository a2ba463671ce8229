/*
 * Supplies the content of two information pages: a table of support resources with links, and the
 * product details. Each initDialog() must run first, since it stores the install folder that later
 * calls use and, for the details, the acceptance flag that selects both the description and the
 * license address.
 */
#include "CPInfoPagesPresenter.h"

#include <algorithm>
#include <cctype>

#include "CPUtils.h"
#include "DWLocalizedStrings.h"
#include "zv_common.h"

const char* const CPAboutTabPresenter::S_HOME_PAGE_URL = SKYLOOM_HOME_PAGE_URL;
const char* const CPAboutTabPresenter::S_LICENSE_URL = SKYLOOM_LICENSE_URL;
const char* const CPAboutTabPresenter::S_EXTENDED_LICENSE_URL = SKYLOOM_EXTENDED_LICENSE_URL;
const char* const CPAboutTabPresenter::S_COMPANY_URL = SKYLOOM_COMPANY_URL;

namespace {

std::string installFolder() {
    char folder[4096] = "";
    return _zv_getInstallPath(folder) ? folder : "";
}

}  // namespace

void CPApplicationsTabPresenter::initDialog() {
    initDialog(installFolder());
}

void CPApplicationsTabPresenter::initDialog(const std::string& folder) {
    m_installFolder = folder;
    m_table.setupTable(folder);
}

bool CPApplicationsTabPresenter::isWebAddress(const std::string& text) {
    std::string scheme = text.substr(0, std::min<size_t>(text.find("://"), 6));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("://") != std::string::npos && (scheme == "http" || scheme == "https") &&
           text.size() > scheme.size() + 3;
}

std::string CPApplicationsTabPresenter::linkToOpen(long row) const {
    const auto& cells = m_table.cells();
    // The bounds are tested before the row is read; cell 1 is the table's link column.
    if (row < 0 || row >= static_cast<long>(cells.size()) || cells[row].size() < 2) return "";
    return isWebAddress(cells[row][1]) ? cells[row][1] : "";
}

void CPAboutTabPresenter::initDialog() {
    initDialog(installFolder());
}

void CPAboutTabPresenter::initDialog(const std::string& folder) {
    m_installFolder = folder;
    m_eulaAccepted = m_agent.isEulaAccepted(folder);
}

bool CPAboutTabPresenter::exchange() {
    // Only the first call fills the fields; later ones change nothing and return false.
    if (!m_firstExchange) return false;
    m_firstExchange = false;
    m_description = DWGetLocalizedString(DWText::S_DESCRIPTION);
    if (m_eulaAccepted)
        m_description +=
            std::string("\r\n\r\n") + DWGetLocalizedString(DWText::S_DESCRIPTION_UPLOADS);
    std::string value;
    if (m_agent.getGuid(m_installFolder, value)) m_guid = value;
    // Cleared so that the GUID cannot carry over into the version lookup.
    value.clear();
    if (m_agent.getInterfaceVersion(m_installFolder, value)) m_version = value;
    return true;
}

std::string CPAboutTabPresenter::licenseUrl() const {
    return m_eulaAccepted ? S_EXTENDED_LICENSE_URL : S_LICENSE_URL;
}
