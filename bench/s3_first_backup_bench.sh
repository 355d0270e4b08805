#!/usr/bin/env bash
# The first backup of a seeded corpus to an S3 server on loopback (moto),
# through the real helper program, built from this tree beside the same
# programs built from another revision: what a change on the write path
# costs (the Content-MD5 every write carries, the check of each answer).
#
#   bench/s3_first_backup_bench.sh [--rounds N] [--base REV] [SIZE_MIB]
#
# SIZE_MIB defaults to 300, --rounds to 5, --base to HEAD~1. Each round backs
# the corpus up once with each build, into a fresh bucket with a fresh
# destination record, salt and cache; the order of the two swaps every
# round, so that a change in the machine's load falls on both alike. Each
# run is measured with GNU time: wall seconds, and the user and system CPU
# seconds of the job (vogdemo and the helper program it waits for; moto's
# own are not counted, and each run has a fresh moto); the load average is
# noted before each run, the bytes stored at the destination after it. The
# report gives the medians of each side and of the rounds' ratios (this
# tree's over the base's), with the lowest and highest.
#
# The script runs itself again under scripts/run-with-peers: the helper
# reads the destination's secret and the password from a keyring, which is
# a private one there. Environment: VOG_BENCH_SCRATCH (default
# build/bench-scratch-s3), VOG_BENCH_GEN_DIR (default ../shared/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROUNDS=5
BASE=HEAD~1
SIZE_MIB=300
if [ "${1:-}" = --inside-peers ]; then
  shift
  INSIDE=1
else
  INSIDE=0
fi
ARGS=("$@")
while (($#)); do
  case $1 in
  --rounds) ROUNDS=$2; shift 2 ;;
  --base) BASE=$2; shift 2 ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
  *) SIZE_MIB=$1; shift ;;
  esac
done
SCRATCH=${VOG_BENCH_SCRATCH:-$ROOT/build/bench-scratch-s3}
GEN_DIR=${VOG_BENCH_GEN_DIR:-$ROOT/../shared/bench}
TIME=/usr/bin/time

if [ "$INSIDE" = 0 ]; then
  # ------------------------------------------------------------ the builds
  # shellcheck source=bench/release_build.sh
  source "$ROOT/bench/release_build.sh"
  build_release "$(nproc)" vogcommitter vogdemo vogprovision
  mkdir -p "$SCRATCH"
  SCRATCH=$(realpath "$SCRATCH")
  BASE_SHA=$(git rev-parse --verify "$BASE^{commit}")
  BASE_SRC=$SCRATCH/base-src
  BASE_BUILD=$ROOT/build/release-base
  if [ "$(cat "$BASE_SRC/.revision" 2>/dev/null)" != "$BASE_SHA" ]; then
    rm -rf "$BASE_SRC"
    mkdir -p "$BASE_SRC"
    git archive "$BASE_SHA" | tar -x -C "$BASE_SRC"
    echo "$BASE_SHA" >"$BASE_SRC/.revision"
  fi
  # The base's own tests/support/node is not in its archive: moto alone serves here.
  echo "== building the base revision $BASE_SHA in $BASE_BUILD"
  cmake -S "$BASE_SRC" -B "$BASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOG_BUILD_TESTS=ON >/dev/null
  cmake --build "$BASE_BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    --target vogcommitter vogdemo vogprovision >/dev/null
  VOG_BENCH_SCRATCH=$SCRATCH VOG_BENCH_BUILD=$ROOT/build/release VOG_BENCH_BASE_BUILD=$BASE_BUILD \
    VOG_BENCH_BASE_SHA=$BASE_SHA exec scripts/run-with-peers "$ROOT/bench/$(basename "$0")" --inside-peers "${ARGS[@]}"
fi

# ------------------------------------------------------------ inside the peers
SCRATCH=$VOG_BENCH_SCRATCH
CORPUS=$SCRATCH/corpus
RESULTS=$SCRATCH/results.txt
: >"$RESULTS"
if [ ! -d "$CORPUS" ] || [ "$(cat "$SCRATCH/corpus.size" 2>/dev/null)" != "$SIZE_MIB" ]; then
  rm -rf "$CORPUS"
  echo "== generating a ${SIZE_MIB} MiB corpus"
  python3 "$GEN_DIR/gen.py" "$CORPUS" "$SIZE_MIB" >/dev/null
  echo "$SIZE_MIB" >"$SCRATCH/corpus.size"
fi
CORPUS_BYTES=$(du -sb "$CORPUS" | cut -f1)
CORPUS_FILES=$(find "$CORPUS" -type f | wc -l)

# A fresh moto for every run: it keeps every object in memory, and a server
# that grows from run to run would not serve both sides alike.
SERVER_PID=""
trap '[ -z "$SERVER_PID" ] || kill "$SERVER_PID" 2>/dev/null || true' EXIT
start_server() {
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setpriv --pdeathsig KILL python3 "$ROOT/tests/support/moto_s3_server.py" -H 127.0.0.1 -p "$PORT" \
    >>"$SCRATCH/server.log" 2>&1 </dev/null &
  SERVER_PID=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/" && return 0
    sleep 0.1
  done
  echo "moto did not start; its log: $SCRATCH/server.log" >&2
  exit 1
}
stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}
# The bytes stored in a bucket (every page of its listing).
stored_bytes() {
  python3 - "http://127.0.0.1:$PORT/$1" <<'PY'
import re, sys, urllib.parse, urllib.request
total, token = 0, None
while True:
    query = {"list-type": "2"}
    if token:
        query["continuation-token"] = token
    page = urllib.request.urlopen(sys.argv[1] + "?" + urllib.parse.urlencode(query), timeout=120).read().decode()
    total += sum(int(n) for n in re.findall(r"<Size>(\d+)</Size>", page))
    if "<IsTruncated>true</IsTruncated>" not in page:
        break
    token = re.search(r"<NextContinuationToken>(.*?)</NextContinuationToken>", page).group(1)
print(total)
PY
}
export VOG_BENCH_SECRET=bench-secret VOG_BENCH_PASSWORD=bench-password
uuid() { python3 -c 'import uuid; print(str(uuid.uuid4()).upper())'; }

# One measured first backup: round, side ("this" or "base"), its build.
measure() {
  local round=$1 side=$2 build=$3
  local bucket="bench-$side-$round" target computer
  target=$(uuid) computer=$(uuid)
  start_server
  local endpoint=http://bench@127.0.0.1:$PORT/$bucket
  export XDG_DATA_HOME=$SCRATCH/library-$side XDG_CONFIG_HOME=$SCRATCH/config-$side
  rm -rf "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  "$build/tests/vogprovision" --endpoint "$endpoint" --computer-uuid "$computer" --target-uuid "$target" \
    --write-target-record --create-bucket --secret-env VOG_BENCH_SECRET --password-env VOG_BENCH_PASSWORD \
    --store-password --salt --folder "$CORPUS" >/dev/null
  # A warm page cache for both.
  find "$CORPUS" -type f -print0 | xargs -0 cat >/dev/null
  local load log=$SCRATCH/log-$side-$round.txt
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "== round $round, $side (load $load)"
  if ! "$TIME" -f "%e %U %S" -o "$SCRATCH/time.txt" "$build/tests/vogdemo" --helper "$build/src/vogcommitter" \
    --endpoint "$endpoint" --target-uuid "$target" --computer-uuid "$computer" --log "$log" >"$log.out" 2>&1; then
    echo "the $side backup failed; its log: $log, $log.out" >&2
    exit 1
  fi
  local wall user sys stored
  read -r wall user sys <"$SCRATCH/time.txt"
  stored=$(stored_bytes "$bucket")
  stop_server
  echo "$round $side $wall $user $sys $load $stored" >>"$RESULTS"
}

for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then
    measure "$round" this "$VOG_BENCH_BUILD"
    measure "$round" base "$VOG_BENCH_BASE_BUILD"
  else
    measure "$round" base "$VOG_BENCH_BASE_BUILD"
    measure "$round" this "$VOG_BENCH_BUILD"
  fi
done

echo
echo "Corpus: $CORPUS_FILES files, $CORPUS_BYTES bytes; moto on loopback; $(nproc) cores; $ROUNDS rounds, alternating"
echo "this tree: $(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD || echo ' (with changes)'); base: ${VOG_BENCH_BASE_SHA:0:7}"
python3 - "$RESULTS" <<'REPORT'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
runs = {}
for rnd, side, wall, user, sys_, load, stored in rows:
    runs.setdefault(side, {})[int(rnd)] = (float(wall), float(user) + float(sys_), float(load), int(stored))
def line(name, values):
    return "%-22s median %8.2f   min %8.2f   max %8.2f" % (name, statistics.median(values), min(values), max(values))
for side in ("this", "base"):
    r = runs.get(side, {})
    print(line(side + " wall s", [v[0] for v in r.values()]))
    print(line(side + " CPU s", [v[1] for v in r.values()]))
rounds = sorted(set(runs.get("this", {})) & set(runs.get("base", {})))
if rounds:
    print(line("this/base wall", [runs["this"][k][0] / runs["base"][k][0] for k in rounds]))
    print(line("this/base CPU", [runs["this"][k][1] / runs["base"][k][1] for k in rounds]))
for side in ("this", "base"):
    print("%s: bytes stored at the destination: %s" % (side, " ".join(str(v[3]) for v in runs.get(side, {}).values())))
loads = [v[2] for side in runs.values() for v in side.values()]
print("load average before the runs: %s" % " ".join("%.1f" % l for l in loads))
REPORT
