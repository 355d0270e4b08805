#!/usr/bin/env bash
# How often the agent wakes up while idle, and how much memory it holds, in
# two runs: the headless core (bench/IdleAgentCore) and the real VogAgent
# with its status item under Xvfb (a private session bus with a fake tray
# watcher and notification server, tests/support/desktop_session.py). Both
# run in a scratch user library with one hourly destination backed up a
# moment ago, so nothing is due. Each is traced with `strace -f -c` for the
# given number of seconds (default 60), counted from 5 seconds after its
# start (start-up is not idle); printed are the system-call summary, the
# wake-ups (the poll-family calls, which is how the event loops and the
# folder watches wait) per minute, and the resident memory at the end.
#   bench/idle_agent_core.sh [seconds]
# VOG_BENCH_BUILD_DIR picks the (Release) build folder, default build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=$PWD
SECONDS_IDLE=${1:-60}
BUILD=${VOG_BENCH_BUILD_DIR:-$PWD/build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOG_BUILD_BENCH=ON -DVOG_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j 3 --target IdleAgentCore VogAgent
SCRATCH=$(mktemp -d /tmp/vogidle.XXXXXX)
BUS_PID=
SESSION_PID=
cleanup() {
  [ -n "$SESSION_PID" ] && kill "$SESSION_PID" 2>/dev/null && wait "$SESSION_PID" 2>/dev/null
  [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
mkdir -p "$SCRATCH/data/Vog/config" "$SCRATCH/config" "$SCRATCH/home" "$SCRATCH/run"
chmod 700 "$SCRATCH/run"
export XDG_DATA_HOME=$SCRATCH/data XDG_CONFIG_HOME=$SCRATCH/config
# The settings of a user who keeps the status item and checks for updates
# by hand (an update check at start-up would try to leave the machine).
cat >"$SCRATCH/data/Vog/config/app_config.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
<key>appConfigVersion</key><integer>4</integer>
<key>logLevel</key><integer>2</integer>
<key>statusItemVisible</key><true/>
<key>agentChecksForAppUpdates</key><false/>
</dict>
</plist>
PLIST
# A system bus of its own (no services on it), as on a machine without
# NetworkManager or UPower.
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
  read -r address; read -r pid; echo "export DBUS_SYSTEM_BUS_ADDRESS='$address' BUS_PID=$pid"; })"

# Traces process $1 for SECONDS_IDLE seconds and reports under the title $2.
report() {
  local pid=$1 title=$2 trace=$SCRATCH/strace.txt rss
  strace -f -c -p "$pid" -o "$trace" &
  local tracer=$!
  sleep "$SECONDS_IDLE"
  rss=$(grep '^VmRSS:' "/proc/$pid/status" || echo "VmRSS: unknown")
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  echo "== $title: system calls over ${SECONDS_IDLE} s at rest"
  cat "$trace"
  echo "== $title: wake-ups (poll-family calls) per minute"
  awk -v s="$SECONDS_IDLE" '$NF ~ /^(poll|ppoll|epoll_wait|epoll_pwait|select|pselect6)$/ { n += $4 }
    END { printf "%.1f\n", (n + 0) * 60 / s }' "$trace"
  echo "== $title: resident memory at the end"
  echo "$rss"
}

# The headless core; it also leaves the destination and the dates behind.
"$BUILD/bench/IdleAgentCore" $((SECONDS_IDLE + 10)) >"$SCRATCH/core-rss.txt" 2>"$SCRATCH/core-stderr.txt" &
core=$!
sleep 5
report "$core" "agent core"
kill "$core" 2>/dev/null || true
wait "$core" 2>/dev/null || true
grep -v '^$' "$SCRATCH/core-stderr.txt" || true

# The real agent with its status item.
/usr/bin/python3 "$SOURCE/tests/support/desktop_session.py" --display --tray --notifications \
  >"$SCRATCH/session.txt" 2>/dev/null &
SESSION_PID=$!
for _ in $(seq 100); do grep -q '^PORT' "$SCRATCH/session.txt" && break; sleep 0.1; done
SESSION_BUS=$(sed -n 's/^BUS //p' "$SCRATCH/session.txt")
SESSION_DISPLAY=$(sed -n 's/^DISPLAY //p' "$SCRATCH/session.txt")
[ -n "$SESSION_BUS" ] && [ -n "$SESSION_DISPLAY" ] || { echo "the desktop session did not start" >&2; exit 1; }
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY HOME="$SCRATCH/home" XDG_RUNTIME_DIR="$SCRATCH/run" \
  DISPLAY="$SESSION_DISPLAY" DBUS_SESSION_BUS_ADDRESS="$SESSION_BUS" VOG_REACHABILITY_HOST=localhost \
  "$BUILD/src/VogAgent" >/dev/null 2>"$SCRATCH/agent-stderr.txt" &
agent=$!
sleep 5
kill -0 "$agent" 2>/dev/null || { echo "VogAgent ended at start-up:" >&2; cat "$SCRATCH/agent-stderr.txt" >&2; exit 1; }
report "$agent" "VogAgent with its status item"
kill -TERM "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
grep -v '^$' "$SCRATCH/agent-stderr.txt" || true
