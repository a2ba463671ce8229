// The Preferences page (139): the agent's service, the download cache and the uploads section,
// shown as CPAdvancedTabPresenter decides after each event. A start or stop of the agent runs on
// a worker of its own, which reaches the page only through the page's handle (the window keeps
// answering meanwhile, and the page shows the agent's state once it ends).
#pragma once

#include <memory>

#include "CPAdvancedTabPresenter.h"
#include "CPMessageBoxes.h"
#include "CPPage.h"
#include "CPTroubleshootingTab.h"

class CPCustomButton;

class CPAdvancedTab : public CPPage {
public:
    CPAdvancedTab() : m_boxes(this), m_presenter(m_boxes) {}
    ~CPAdvancedTab() override;
    void initDialog() override;
    void transferData(bool save) override;
    CPAdvancedTabPresenter& presenter() { return m_presenter; }

private:
    // The presenter's state onto the controls.
    void show();
    void onToggleService();
    void onWorkerMessage(wxThreadEvent& event);
    void hideUploadsSection();
    void moveSectionsUp();

    CPMessageBoxes m_boxes;
    CPAdvancedTabPresenter m_presenter;
    CPCustomButton* m_info = nullptr;
    std::shared_ptr<CPPageHandle> m_handle;
    bool m_hidden = false;
};
