// The Preferences page (139): the agent's service, the download cache and the uploads section,
// shown as CPAdvancedTabPresenter decides after each event.
#pragma once

#include "CPAdvancedTabPresenter.h"
#include "CPMessageBoxes.h"
#include "CPPage.h"

class CPCustomButton;

class CPAdvancedTab : public CPPage {
public:
    CPAdvancedTab() : m_boxes(this), m_presenter(m_boxes) {}
    void initDialog() override;
    void transferData(bool save) override;
    CPAdvancedTabPresenter& presenter() { return m_presenter; }

private:
    // The presenter's state onto the controls.
    void show();
    void hideUploadsSection();
    void moveSectionsUp();

    CPMessageBoxes m_boxes;
    CPAdvancedTabPresenter m_presenter;
    CPCustomButton* m_info = nullptr;
    bool m_hidden = false;
};
