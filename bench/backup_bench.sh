#!/usr/bin/env bash
# End-to-end backup benchmark: Vog beside restic and borg on the same seeded
# corpus, in the same session, to local repositories on the same disk.
#
#   bench/backup_bench.sh [--rounds N] [--cores N] [--tools "vog restic ..."] [SIZE_MIB]
#
# SIZE_MIB defaults to 2000, --rounds to 3. Each round gives every tool a
# fresh repository and measures the first backup, an unchanged re-run, and a
# re-run after a change of about 1% of the corpus (mutate.py). Within a phase
# the tools run one after the other, in an order that rotates from round to
# round, so that a change in the machine's load falls on all of them alike.
# The corpus is generated anew (same seed) before every round but the first.
# Each run is measured with GNU time (wall, user+sys CPU, peak resident
# memory) and the repository with du; the report gives the medians over the
# rounds, the wall-time ratio to restic (restic's time over the tool's: above
# 1 is faster than restic) and the load average seen before each run.
#
# --cores N runs every tool alike under taskset, on the first N cores of this
# process's affinity mask. --tools picks among vog, restic, borg-default and
# borg-zlib6 (default: all four).
#
# Vog backs up through the demo driver's local mode: the real commit job in
# the driver's own process, storing into a local-directory destination (the
# helper program only talks to real destinations, and a local S3 server would
# measure the server). restic backs up to a local repository with a password
# file; borg to a local repository with repokey encryption, once with its
# default compression (lz4) and once with zlib level 6 (Vog compresses every
# chunk with gzip, so that is the like-for-like figure).
#
# Environment: VOG_BENCH_SCRATCH (default build/bench-scratch, on the same
# disk as the tree; not tmpfs such as /dev/shm, where Vog reads every file
# on every backup, so an unchanged re-run measures a full read),
# VOG_BENCH_GEN_DIR (default ../shared/bench: gen.py and mutate.py),
# VOG_BENCH_PROFILE=1 adds a perf profile of Vog's first backup.
# restic and borgbackup are installed here only, never by the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROUNDS=3
CORES=""
TOOLS="vog restic borg-default borg-zlib6"
SIZE_MIB=2000
while (($#)); do
  case $1 in
  --rounds) ROUNDS=$2; shift 2 ;;
  --cores) CORES=$2; shift 2 ;;
  --tools) TOOLS=$2; shift 2 ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
  *) SIZE_MIB=$1; shift ;;
  esac
done
for t in $TOOLS; do
  case $t in vog | restic | borg-default | borg-zlib6) ;; *) echo "unknown tool $t" >&2; exit 2 ;; esac
done
# Every tool alike on the first CORES cores of this process's affinity mask.
PIN=()
if [ -n "$CORES" ]; then
  CPU_LIST=$(python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$CORES")
  PIN=(taskset -c "$CPU_LIST")
fi
SCRATCH=${VOG_BENCH_SCRATCH:-$ROOT/build/bench-scratch}
GEN_DIR=${VOG_BENCH_GEN_DIR:-$ROOT/../shared/bench}
TIME=/usr/bin/time

# ---------------------------------------------------------------- packages
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
missing=()
for p in "${VOG_APT_PACKAGES[@]}" restic borgbackup time; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# shellcheck source=bench/release_build.sh
source "$ROOT/bench/release_build.sh"
build_release "$(nproc)" vogdemo vogprovision

# ------------------------------------------------------------------ scratch
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
SCRATCH=$(realpath "$SCRATCH")
CORPUS=$SCRATCH/corpus
RESULTS=$SCRATCH/results.txt
: >"$RESULTS"
echo "== scratch folder $SCRATCH ($(df -h --output=source,fstype "$SCRATCH" | tail -1 | tr -s ' '))"
generate() {
  rm -rf "$CORPUS"
  echo "== generating a ${SIZE_MIB} MiB corpus"
  python3 "$GEN_DIR/gen.py" "$CORPUS" "$SIZE_MIB" >/dev/null
}
generate
CORPUS_BYTES=$(du -sb "$CORPUS" | cut -f1)
CORPUS_FILES=$(find "$CORPUS" -type f | wc -l)

# Every tool starts from a warm page cache: read the whole corpus once first.
warm() { find "$CORPUS" -type f -print0 | xargs -0 cat >/dev/null; }

# ------------------------------------------------------------ repositories
printf %s bench-password >"$SCRATCH/password"
export RESTIC_PASSWORD_FILE=$SCRATCH/password RESTIC_CACHE_DIR=$SCRATCH/restic-cache
export BORG_PASSPHRASE=bench-password BORG_BASE_DIR=$SCRATCH/borg-base
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=no BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
# Vog: a destination in a local folder, its user library in the scratch folder.
export XDG_DATA_HOME=$SCRATCH/vog-library XDG_CONFIG_HOME=$SCRATCH/vog-config VOG_BENCH_PASSWORD=bench-password
VOG_ENDPOINT=http://127.0.0.1:9/bench
VOG_COMPUTER=$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')
VOG_TARGET=$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')

# A fresh, empty repository for a tool (and an empty cache).
fresh_repo() {
  case $1 in
  vog)
    rm -rf "$SCRATCH/vog" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
    "$BUILD/tests/vogprovision" --local "$SCRATCH/vog" --endpoint "$VOG_ENDPOINT" --computer-uuid "$VOG_COMPUTER" \
      --target-uuid "$VOG_TARGET" --salt --password-env VOG_BENCH_PASSWORD --folder "$CORPUS" >/dev/null
    ;;
  restic)
    rm -rf "$SCRATCH/restic" "$RESTIC_CACHE_DIR"
    restic init --repo "$SCRATCH/restic" >/dev/null
    ;;
  borg-*)
    rm -rf "${SCRATCH:?}/$1" "$BORG_BASE_DIR"
    borg init --encryption=repokey "$SCRATCH/$1" >/dev/null 2>&1
    ;;
  esac
}
vog_backup() {
  "$BUILD/tests/vogdemo" --local "$SCRATCH/vog" --endpoint "$VOG_ENDPOINT" --computer-uuid "$VOG_COMPUTER" \
    --target-uuid "$VOG_TARGET" --password-env VOG_BENCH_PASSWORD
}
restic_backup() { restic backup --repo "$SCRATCH/restic" --quiet "$CORPUS"; }
borg_default_backup() { borg create "$SCRATCH/borg-default::$1" "$CORPUS"; }
borg_zlib6_backup() { borg create --compression zlib,6 "$SCRATCH/borg-zlib6::$1" "$CORPUS"; }

# GNU time runs a program, not a shell function.
export -f vog_backup restic_backup borg_default_backup borg_zlib6_backup
export BUILD SCRATCH CORPUS VOG_ENDPOINT VOG_COMPUTER VOG_TARGET
# One measured run: round, tool, phase; appends a line to the results.
measure() {
  local round=$1 tool=$2 phase=$3
  local log=$SCRATCH/log-$tool-$phase-$round.txt cmd
  case $tool in
  vog) cmd=(vog_backup) ;;
  restic) cmd=(restic_backup) ;;
  borg-default) cmd=(borg_default_backup "$phase") ;;
  borg-zlib6) cmd=(borg_zlib6_backup "$phase") ;;
  esac
  warm
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "== round $round, $tool: $phase (load $load)"
  if ! "$TIME" -f "%e %U %S %M" -o "$SCRATCH/time.txt" "${PIN[@]}" bash -c '"$@"' bash "${cmd[@]}" >"$log" 2>&1; then
    echo "$tool $phase failed; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  local wall user sys rss stored
  read -r wall user sys rss <"$SCRATCH/time.txt"
  stored=$(du -sb "$SCRATCH/$tool" | cut -f1)
  echo "$round $tool $phase $wall $user $sys $rss $stored $load" >>"$RESULTS"
}

# The tools of a round in rotated order: round r starts with the r-th tool.
read -r -a TOOL_LIST <<<"$TOOLS"
ordered() {
  local n=${#TOOL_LIST[@]} i
  for ((i = 0; i < n; i++)); do echo "${TOOL_LIST[(i + $1 - 1) % n]}"; done
}
for ((round = 1; round <= ROUNDS; round++)); do
  ((round == 1)) || generate
  mapfile -t order < <(ordered "$round")
  for tool in "${order[@]}"; do fresh_repo "$tool"; done
  for tool in "${order[@]}"; do measure "$round" "$tool" first; done
  for tool in "${order[@]}"; do measure "$round" "$tool" unchanged; done
  echo "== changing about 1% of the corpus"
  python3 "$GEN_DIR/mutate.py" "$CORPUS" 1 >/dev/null
  for tool in "${order[@]}"; do measure "$round" "$tool" changed-1pct; done
done

# ------------------------------------------------------------------ report
echo
echo "Corpus: $CORPUS_FILES files, $(numfmt --to=iec-i --suffix=B "$CORPUS_BYTES") ($CORPUS_BYTES bytes); scratch on $(df --output=source "$SCRATCH" | tail -1)"
echo "$(nproc) cores usable${CORES:+, every tool pinned with taskset -c $CPU_LIST}; $ROUNDS rounds, tools alternating"
echo "restic $(restic version | cut -d' ' -f2), $(borg --version)"
python3 - "$RESULTS" <<'REPORT'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
runs = {}
for rnd, tool, phase, wall, user, sys_, rss, stored, load in rows:
    runs.setdefault((phase, tool), []).append(
        (float(wall), float(user) + float(sys_), int(rss) / 1024, int(stored) / 2**20, float(load)))
med = statistics.median
print(f"{'run':<13} {'tool':<13} {'wall s':>8} {'x restic':>9} {'CPU s':>8} {'peak RSS MiB':>13} {'stored MiB':>11}"
      "  each run's wall s (load before it)")
for phase in ("first", "unchanged", "changed-1pct"):
    restic = runs.get((phase, "restic"))
    for (p, tool), rs in runs.items():
        if p != phase:
            continue
        wall = med([r[0] for r in rs])
        ratio = f"{med([r[0] for r in restic]) / wall:9.2f}" if restic else f"{'-':>9}"
        each = " ".join(f"{r[0]:.2f}({r[4]:.1f})" for r in rs)
        print(f"{phase:<13} {tool:<13} {wall:8.2f} {ratio} {med([r[1] for r in rs]):8.2f} "
              f"{med([r[2] for r in rs]):13.1f} {med([r[3] for r in rs]):11.1f}  {each}")
REPORT
echo "(medians over the rounds; wall, CPU and peak RSS from GNU time of each command; x restic: restic's median"
echo " wall time over the tool's; stored: du -sb of the repository after the run; the page cache was warmed"
echo " by reading the whole corpus before every run)"

if [ "${VOG_BENCH_PROFILE:-0}" = 1 ]; then
  echo
  echo "== perf profile of Vog's first backup (a fresh destination)"
  fresh_repo vog
  warm
  "${PIN[@]}" perf record -q -F 499 -o "$SCRATCH/perf.data" -- bash -c vog_backup >/dev/null 2>&1
  echo "-- share of CPU samples by library"
  perf report -i "$SCRATCH/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep -v '^#' | grep -v '^$' |
    head -8 | cut -c1-60
  echo "-- hottest symbols outside zlib (zlib has no symbols here)"
  perf report -i "$SCRATCH/perf.data" --stdio --no-children --sort dso,symbol 2>/dev/null | grep -v '^#' |
    grep -v '^$' | grep -v 'libz\.so' | head -15 | cut -c1-100
fi
