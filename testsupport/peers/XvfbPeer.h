// A virtual X server (Xvfb) for the tests of window programs: it picks a free display itself
// (-displayfd), so parallel test programs never meet, accepts every local client, and is
// stopped by its pid.
#pragma once

#include <string>

#include "TestPeer.h"

namespace DWTest {

class XvfbPeer : public TestPeer {
public:
    // Starts the server and waits until it reports its display; false when Xvfb is missing or
    // ends first.
    bool start(const std::string& parent);
    // ":<number>", for DISPLAY.
    const std::string& display() const { return m_display; }

private:
    std::string m_display;
};

}  // namespace DWTest
