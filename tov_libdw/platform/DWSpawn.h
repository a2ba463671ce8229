// A console child whose output the caller relays: started from an argument vector (never
// through a shell) with its standard output and error on descriptors the caller gives and no
// standard input at all. Nothing else of the caller's open descriptors goes with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts arguments[0] (an absolute path; no PATH look-up) in workingDirectory (empty: the
// caller's) with the caller's environment, session and process group, so a Ctrl-C at the
// console reaches it too. Nobody waits for it here: the caller reaps it or leaves it to be
// reparented when it exits. 0 and pid set, or the errno of the failed start (ENOENT for a
// missing program or folder, EACCES, ENOEXEC, ...).
int DWSpawnWithOutput(const std::vector<std::string>& arguments,
                      const std::string& workingDirectory, int outputFd, int errorFd, pid_t& pid);
// Waits for a child started so to end: 0 and its exit code (128 + the signal that ended it), or
// the errno of the failed wait.
int DWWaitForChildExit(pid_t pid, int& exitCode);
