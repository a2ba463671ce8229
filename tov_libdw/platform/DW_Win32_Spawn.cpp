/*
 * Starts a child program with its output and error streams redirected, then, in a separate call,
 * waits for it and turns its wait status into one exit number. Both functions return 0 or an errno
 * value, and the pid set by the first is what the second takes.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "DWSpawn.h"

extern char** environ;

int DWSpawnWithOutput(const std::vector<std::string>& arguments,
                      const std::string& workingDirectory, int outputFd, int errorFd, pid_t& pid) {
    // posix_spawn does no PATH search, so a relative name is refused before anything is set up.
    if (arguments.empty() || arguments[0].empty() || arguments[0][0] != '/') return ENOENT;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard input goes after the two copies, so an output descriptor 0 still reaches them.
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signal blocked, whatever mask the calling thread holds.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

int DWWaitForChildExit(pid_t pid, int& exitCode) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    // exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    if (WIFEXITED(status))
        exitCode = WEXITSTATUS(status);
    else
        exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
    return 0;
}
