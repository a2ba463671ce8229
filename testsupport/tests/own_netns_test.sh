#!/bin/sh
# own_netns.sh --pid: a stop inside, which looks for every process of a name as the agent's stopper
# does, sees no process of that name outside; and the namespace's first process reaps the
# programs that left their parent, as init would (a stopper waits for its targets to be gone).
# Usage: own_netns_test.sh FORM
set -eu
form=$1
runner="$(dirname "$0")/../own_netns.sh"
dir=$(mktemp -d)
outside=
trap '[ -z "$outside" ] || kill "$outside" 2>/dev/null; rm -rf "$dir"' EXIT
name=probe$$
cp /bin/sleep "$dir/$name"
"$dir/$name" 600 &
outside=$!
# Ready once it runs the program (until then it has the shell's name).
ready() {
    i=0
    until [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$name" ]; do
        [ "$i" -lt "$tries" ] || { echo "$1 never ran $name" >&2; exit 1; }
        sleep 0.05
        i=$((i + 1))
    done
}
# Bounds that only end a hang, scaled as the other tests' are.
tries=$(awk -v s="${SKYLOOM_TEST_TIME_SCALE:-1}" 'BEGIN { print int(200 * (s < 1 ? 1 : s)) }')
ready "$outside"

"$runner" --pid "$form" sh -c '
    dir=$1 name=$2 tries=$3
    "$dir/$name" 600 &
    inner=$!
    i=0
    until [ "$(cat "/proc/$inner/comm" 2>/dev/null)" = "$name" ] || [ "$i" -ge "$tries" ]; do
        sleep 0.05
        i=$((i + 1))
    done
    # What a stopper by name would see in here: only the process started just above, which is
    # then ended by its id. The outside one must not be visible at all.
    seen=
    for entry in /proc/[0-9]*; do
        [ "$(cat "$entry/comm" 2>/dev/null)" = "$name" ] && seen="$seen ${entry#/proc/}"
    done
    [ "$seen" = " $inner" ] || { echo "a stop inside would signal:$seen (started: $inner)"; exit 1; }
    kill "$inner"
    wait "$inner" && { echo "the stop inside missed its own target"; exit 1; }
    (sleep 0.1 & echo $! > "$dir/orphan")
    orphan=$(cat "$dir/orphan")
    i=0
    while [ -e "/proc/$orphan" ] && [ "$i" -lt "$tries" ]; do sleep 0.05; i=$((i + 1)); done
    [ ! -e "/proc/$orphan" ] || { echo "the orphan $orphan stayed: $(cat "/proc/$orphan/stat")"; exit 1; }
' own_netns_test "$dir" "$name" "$tries"

kill -0 "$outside" 2>/dev/null || { echo "the stop inside the namespace ended a process outside" >&2; exit 1; }
echo "own_netns: the stop stayed inside and the orphan was reaped"
