#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback up, so that the
# agents and peers it starts meet neither another run's nor an agent the user runs: the agent's
# ports (127.0.0.1:9421-9423) and the free ports the peers take are then its own.
#
# A pair of linked adapters without addresses is up beside loopback: with loopback alone the
# agent would find every adapter down, take the machine for disconnected and pause downloads.
#
# With --pid the program also gets a process namespace of its own (and its own /proc), so that a
# program it runs that stops agents by name (the agent's --stop, the uninstaller, an install)
# finds only the agents of this test. A shell stays process 1 there: it reaps the agents that
# leave their parent as any init would, and its end takes every process of the test with it.
#
# Usage: own_netns.sh --probe                  prints the form that works here ("root": a plain
#                                              namespace; "user": in a user namespace of one's
#                                              own, the user id mapped onto itself) or exits 1
#        own_netns.sh --probe-pid FORM         exits 0 when FORM can give a process namespace too
#        own_netns.sh [--pid] FORM PROGRAM [ARGUMENTS...]
#
# CMake probes once when it configures and puts the form in front of each such test program;
# where no form works the programs run as they are and take turns (RESOURCE_LOCK, RUN_SERIAL).
form_args() {
    case "$1" in
    root) echo "--net" ;;
    user) echo "--user --map-current-user --net" ;;
    *) return 1 ;;
    esac
}

if [ "${1:-}" = --probe ]; then
    command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || exit 1
    for form in root user; do
        # shellcheck disable=SC2046 # the form's words are separate arguments
        if unshare $(form_args "$form") ip link set lo up 2>/dev/null; then
            echo "$form"
            exit 0
        fi
    done
    exit 1
fi

pid_args="--pid --fork --kill-child --mount-proc"
if [ "${1:-}" = --probe-pid ]; then
    args=$(form_args "${2:-}") || exit 1
    # shellcheck disable=SC2086
    unshare $args $pid_args sh -c 'ip link set lo up && [ "$$" = 1 ] && [ -r /proc/1/stat ]' \
        2>/dev/null
    exit
fi

own_pid=
if [ "${1:-}" = --pid ]; then
    own_pid=1
    shift
fi
args=$(form_args "${1:-}") || {
    echo "usage: own_netns.sh --probe | own_netns.sh [--pid] root|user PROGRAM [ARGUMENTS...]" >&2
    exit 2
}
shift
setup='ip link set lo up || exit 1
ip link add skyloom0 type veth peer name skyloom1 2>/dev/null &&
    ip link set skyloom0 up && ip link set skyloom1 up'
if [ -n "$own_pid" ]; then
    # Not exec: the shell, process 1, waits for the program and so reaps the orphans too.
    # shellcheck disable=SC2086
    exec unshare $args $pid_args sh -c "$setup"'
"$@"' own_netns "$@"
fi
# shellcheck disable=SC2086
exec unshare $args sh -c "$setup"'
exec "$@"' own_netns "$@"
