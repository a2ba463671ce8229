// A long installer step that moves the progress bar while it runs: one action-data message
// ("attempt [1] of [2]") and one increment per step, the bar filled up when a step finishes
// the action, IDCANCEL honoured at every message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "InstallerSession.h"

inline constexpr int ZV_INSTALL_SUCCESS = 0;
inline constexpr int ZV_INSTALL_USEREXIT = 1602;
inline constexpr int ZV_INSTALL_FAILURE = 1603;

// Sleeps the milliseconds; tests pass one that returns at once.
using DWInstallPause = std::function<void(int64_t milliseconds)>;
DWInstallPause DWRealInstallPause();

class ProgressiveAct {
public:
    explicit ProgressiveAct(int steps);
    virtual ~ProgressiveAct() = default;
    // 0 when a step finished the action, 1602 when the user cancelled, 1603 when every step ran
    // without success.
    int run(InstallerSession& session);
    // Step number counted from 1; true when the action is finished.
    virtual bool step(int stepNumber) = 0;
    int steps() const { return m_steps; }

private:
    std::string m_actionName;
    std::string m_description;
    std::string m_template;
    int m_steps;
};

// One ping of the agent's local interface per step, a second apart after a failure (not after
// the last step).
class PingTestAct : public ProgressiveAct {
public:
    explicit PingTestAct(int steps, DWInstallPause pause = DWRealInstallPause());
    bool step(int stepNumber) override;
    // The error text of the last failed ping.
    const std::string& lastError() const { return m_lastError; }

private:
    DWInstallPause m_pause;
    std::string m_lastError;
};
