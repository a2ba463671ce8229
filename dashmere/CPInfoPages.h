// The Applications page (133: the support-resource table, a click opens the row's web
// address) and the About page (140: description, identifier, version, the maker's links).
#pragma once

#include "CPDataTableView.h"
#include "CPInfoPagesPresenter.h"
#include "CPPage.h"

class CPApplicationsTab : public CPPage {
public:
    void initDialog() override;
    CPApplicationsTabPresenter& presenter() { return m_presenter; }
    CPDataTableView* table() const { return m_table; }

private:
    CPApplicationsTabPresenter m_presenter;
    CPDataTableView* m_table = nullptr;
};

class CPAboutTab : public CPPage {
public:
    void initDialog() override;
    void transferData(bool save) override;
    CPAboutTabPresenter& presenter() { return m_presenter; }

private:
    CPAboutTabPresenter m_presenter;
};
