// Wardlever, the console tool for administrators: runs the agent's administration console
// (skyloom_agent --admin and the words given) from the tool's own folder and relays everything
// the console writes to its standard output and error. The words "uninstall -force", exactly,
// run the uninstaller silently instead.
//
//   exit code      the child's own once its output ended (128 + the signal that ended it)
//   exit code 255  a system call failed; the report names it:
//                  "ERROR: API    = <name>.\n   error code = <errno>.\n   message    = <text>.\n"
#pragma once

#include <string>
#include <vector>

// The child's argument vector: the program by its absolute path in folder, then its words.
// Every word given is split at blanks, as a command line built from the unquoted words would be.
std::vector<std::string> wardleverCommand(const std::string& folder,
                                          const std::vector<std::string>& words);

// The program's entry; the exit code.
int wardleverMain(int argc, char** argv);
