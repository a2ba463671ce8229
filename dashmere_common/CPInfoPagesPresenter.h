// The Applications and About pages without their toolkit. Applications: the support-resource
// table, and which link a click on a row opens (web addresses only). About: the description,
// the installation's identifier and the interface version on the first showing, and the maker's
// three addresses (settings of the build). Main thread only.
#pragma once

#include <string>

#include "CPAgent.h"
#include "CPDataTable.h"

class CPApplicationsTabPresenter {
public:
    explicit CPApplicationsTabPresenter(CPAgent& agent = CPAgent::system()) : m_table(agent) {}

    // The install folder (empty when it cannot be had) and the table's first fill.
    void initDialog();
    void initDialog(const std::string& installFolder);
    CPSupportResourceTable& table() { return m_table; }
    // The link of the clicked row (any column) when it is an http or https address; "" for no
    // row or any other text, which is not opened.
    std::string linkToOpen(long row) const;
    static bool isWebAddress(const std::string& text);

private:
    std::string m_installFolder;
    CPSupportResourceTable m_table;
};

class CPAboutTabPresenter {
public:
    explicit CPAboutTabPresenter(CPAgent& agent = CPAgent::system()) : m_agent(agent) {}

    static const char* const S_HOME_PAGE_URL;
    static const char* const S_LICENSE_URL;
    static const char* const S_EXTENDED_LICENSE_URL;
    static const char* const S_COMPANY_URL;

    // The install folder and whether the licence was accepted, read once.
    void initDialog();
    void initDialog(const std::string& installFolder);
    // The first call fills the fields and answers true; later calls leave them.
    bool exchange();

    const std::string& description() const { return m_description; }  // DESCRIPTION
    const std::string& guid() const { return m_guid; }                // GUID
    const std::string& version() const { return m_version; }          // VERSION
    // The licence page: the extended agreement once the licence was accepted.
    std::string licenseUrl() const;

private:
    CPAgent& m_agent;
    std::string m_installFolder, m_description, m_guid, m_version;
    bool m_eulaAccepted = false, m_firstExchange = true;
};
