#!/usr/bin/env bash
# How often the agent's headless core wakes up while idle, and how much
# memory it holds: runs bench/IdleAgentCore (Release build) for 60 seconds
# under `strace -f -c` in a scratch user library and prints the system-call
# summary (the poll-family calls are the wake-ups of the event loop and the
# folder watches) and the resident memory at the end.
#   bench/idle_agent_core.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_IDLE=${1:-60}
BUILD=${VOG_BENCH_BUILD_DIR:-$PWD/build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOG_BUILD_BENCH=ON -DVOG_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j 3 --target IdleAgentCore
SCRATCH=$(mktemp -d /tmp/vogidle.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$SCRATCH/data" "$SCRATCH/config"
export XDG_DATA_HOME=$SCRATCH/data XDG_CONFIG_HOME=$SCRATCH/config
# A system bus of its own (no services on it), as on a machine without
# NetworkManager or UPower.
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
  read -r address; read -r pid; echo "export DBUS_SYSTEM_BUS_ADDRESS='$address' BUS_PID=$pid"; })"
trap 'kill "$BUS_PID" 2>/dev/null; rm -rf "$SCRATCH"' EXIT
# Start-up is not idle: count only from 5 seconds in.
"$BUILD/bench/IdleAgentCore" $((SECONDS_IDLE + 5)) >"$SCRATCH/rss.txt" 2>"$SCRATCH/stderr.txt" &
agent=$!
sleep 5
strace -f -c -p "$agent" -o "$SCRATCH/strace.txt" &
tracer=$!
wait "$agent" || true
wait "$tracer" 2>/dev/null || true
echo "== system calls over ${SECONDS_IDLE} s of an idle agent core"
cat "$SCRATCH/strace.txt"
echo "== wake-ups (poll-family calls that returned)"
awk '$NF ~ /^(poll|ppoll|epoll_wait|epoll_pwait|select|pselect6)$/ { n += $4 } END { print n + 0 }' "$SCRATCH/strace.txt"
echo "== resident memory at the end"
cat "$SCRATCH/rss.txt"
grep -v '^$' "$SCRATCH/stderr.txt" || true
