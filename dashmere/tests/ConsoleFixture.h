// The control panel's console in a test: the program's start-up, then its main dialog shown
// (not modally) once it is on the screen.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "DashmereApp.h"
#include "DashmereDlg.h"
#include "WxTestFixture.h"

namespace WxTest {

inline void showConsole(std::unique_ptr<DashmereDlg>& dialog) {
    CPStartup startup;
    dialog = DashmereApp::prepare(startup);
    ASSERT_TRUE(dialog);
    dialog->Show();
    ASSERT_TRUE(pump([&] { return dialog->IsShownOnScreen(); }));
}

}  // namespace WxTest
