// `tillwright install <payload folder>`: the custom actions in the order they assume, around
// the copy of the payload into the install folder:
//
//   preInstallCheck, copy of the payload (but for the control panel's program and its
//   Languages), the registry value "client", registerDashmereXP, the control panel's program
//   and Languages, startClient, initializePingProgress, postInstallSteps
//
// A result of 1603 ends the sequence and runs rollback. Everything put down is listed, one
// absolute path a line, in the install folder's install_manifest.txt, which the uninstaller
// follows (the folders made for the desktop entry outside the install folder included).
#pragma once

#include <string>

#include "InstallerSession.h"
#include "Tillwright.h"

inline constexpr const char* TW_DEFAULT_AGENT = "skyloom_agent";

// The last action's result (0, 1602 or 1603). agentName: the agent's program in the payload.
int tillwrightInstall(InstallerSession& session, const std::string& payloadFolder,
                      const std::string& agentName = TW_DEFAULT_AGENT,
                      const Tillwright::Options& options = Tillwright::Options());

// The program's entry: "install <payload folder> [--agent <name>]"; the exit code.
int tillwrightMain(int argc, char** argv);
