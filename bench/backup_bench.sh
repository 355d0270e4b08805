#!/usr/bin/env bash
# End-to-end backup benchmark: Vog beside restic and borg on the same seeded
# corpus, in the same run, to local repositories on the same disk.
#
#   bench/backup_bench.sh [SIZE_MIB]        (default 2000)
#
# For each tool: the first backup, an unchanged re-run, and a re-run after a
# change of about 1% of the corpus (mutate.py). Each run is measured with GNU
# time (wall, user+sys CPU, peak resident memory) and the repository with du.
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
# disk as the tree; /dev/shm works when it holds about 5x the corpus),
# VOG_BENCH_GEN_DIR (default ../shared/bench: gen.py and mutate.py),
# VOG_BENCH_PROFILE=1 adds a perf profile of Vog's first backup.
# restic and borgbackup are installed here only, never by the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SIZE_MIB=${1:-2000}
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

BUILD=$ROOT/build/release
echo "== building the Release build in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOG_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target vogdemo vogprovision >/dev/null

# ------------------------------------------------------------------ scratch
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
SCRATCH=$(realpath "$SCRATCH")
CORPUS=$SCRATCH/corpus
RESULTS=$SCRATCH/results.txt
: >"$RESULTS"
echo "== scratch folder $SCRATCH ($(df -h --output=source,fstype "$SCRATCH" | tail -1 | tr -s ' '))"
echo "== generating a ${SIZE_MIB} MiB corpus"
python3 "$GEN_DIR/gen.py" "$CORPUS" "$SIZE_MIB"
CORPUS_BYTES=$(du -sb "$CORPUS" | cut -f1)
CORPUS_FILES=$(find "$CORPUS" -type f | wc -l)

# Every tool starts from a warm page cache: read the whole corpus once first.
warm() { find "$CORPUS" -type f -print0 | xargs -0 cat >/dev/null; }

# ------------------------------------------------------------ repositories
printf %s bench-password >"$SCRATCH/password"
export RESTIC_PASSWORD_FILE=$SCRATCH/password RESTIC_CACHE_DIR=$SCRATCH/restic-cache
export BORG_PASSPHRASE=bench-password BORG_BASE_DIR=$SCRATCH/borg-base
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=no BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
restic init --repo "$SCRATCH/restic" >/dev/null
borg init --encryption=repokey "$SCRATCH/borg-default" >/dev/null 2>&1
borg init --encryption=repokey "$SCRATCH/borg-zlib6" >/dev/null 2>&1

# Vog: a destination in a local folder, its user library in the scratch folder.
export XDG_DATA_HOME=$SCRATCH/vog-library XDG_CONFIG_HOME=$SCRATCH/vog-config VOG_BENCH_PASSWORD=bench-password
VOG_ENDPOINT=http://127.0.0.1:9/bench
VOG_COMPUTER=$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')
VOG_TARGET=$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')
"$BUILD/tests/vogprovision" --local "$SCRATCH/vog" --endpoint "$VOG_ENDPOINT" --computer-uuid "$VOG_COMPUTER" \
  --target-uuid "$VOG_TARGET" --salt --password-env VOG_BENCH_PASSWORD --folder "$CORPUS" >/dev/null
vog_backup() {
  "$BUILD/tests/vogdemo" --local "$SCRATCH/vog" --endpoint "$VOG_ENDPOINT" --computer-uuid "$VOG_COMPUTER" \
    --target-uuid "$VOG_TARGET" --password-env VOG_BENCH_PASSWORD
}
restic_backup() { restic backup --repo "$SCRATCH/restic" --quiet "$CORPUS"; }
borg_default_backup() { borg create "$SCRATCH/borg-default::$1" "$CORPUS"; }
borg_zlib6_backup() { borg create --compression zlib,6 "$SCRATCH/borg-zlib6::$1" "$CORPUS"; }

run_phase() {
  local phase=$1
  measure vog "$phase" "$SCRATCH/vog" vog_backup
  measure restic "$phase" "$SCRATCH/restic" restic_backup
  measure borg-default "$phase" "$SCRATCH/borg-default" borg_default_backup "$phase"
  measure borg-zlib6 "$phase" "$SCRATCH/borg-zlib6" borg_zlib6_backup "$phase"
}

# GNU time runs a program, not a shell function.
export -f vog_backup restic_backup borg_default_backup borg_zlib6_backup
export BUILD SCRATCH CORPUS VOG_ENDPOINT VOG_COMPUTER VOG_TARGET
# One measured run: tool, phase, repository, command...; appends a line to the results.
measure() {
  local tool=$1 phase=$2 repo=$3
  shift 3
  local log=$SCRATCH/log-$tool-$phase.txt
  warm
  echo "== $tool: $phase"
  if ! "$TIME" -f "%e %U %S %M" -o "$SCRATCH/time.txt" bash -c '"$@"' bash "$@" >"$log" 2>&1; then
    echo "$tool $phase failed; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  read -r wall user sys rss <"$SCRATCH/time.txt"
  local stored
  stored=$(du -sb "$repo" | cut -f1)
  echo "$tool $phase $wall $user $sys $rss $stored" >>"$RESULTS"
}

run_phase first
run_phase unchanged
echo "== changing about 1% of the corpus"
python3 "$GEN_DIR/mutate.py" "$CORPUS" 1
run_phase changed-1pct

# ------------------------------------------------------------------ report
echo
echo "Corpus: $CORPUS_FILES files, $(numfmt --to=iec-i --suffix=B "$CORPUS_BYTES") ($CORPUS_BYTES bytes); scratch on $(df --output=source "$SCRATCH" | tail -1); $(nproc) cores"
echo "restic $(restic version | cut -d' ' -f2), $(borg --version)"
python3 - "$RESULTS" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
print(f"{'tool':<13} {'run':<13} {'wall s':>8} {'CPU s':>8} {'peak RSS MiB':>13} {'stored MiB':>11}")
for tool, phase, wall, user, sys_, rss, stored in rows:
    cpu = float(user) + float(sys_)
    print(f"{tool:<13} {phase:<13} {float(wall):8.2f} {cpu:8.2f} {int(rss) / 1024:13.1f} {int(stored) / 2**20:11.1f}")
EOF
echo "(wall, CPU and peak RSS from GNU time of each command; stored: du -sb of the repository after the run;"
echo " the page cache was warmed by reading the whole corpus before every run)"

if [ "${VOG_BENCH_PROFILE:-0}" = 1 ]; then
  echo
  echo "== perf profile of Vog's first backup (a fresh destination)"
  rm -rf "$SCRATCH/vog" "$XDG_DATA_HOME"
  "$BUILD/tests/vogprovision" --local "$SCRATCH/vog" --endpoint "$VOG_ENDPOINT" --computer-uuid "$VOG_COMPUTER" \
    --target-uuid "$VOG_TARGET" --salt --password-env VOG_BENCH_PASSWORD --folder "$CORPUS" >/dev/null
  warm
  perf record -q -F 499 -o "$SCRATCH/perf.data" -- bash -c vog_backup >/dev/null 2>&1
  echo "-- share of CPU samples by library"
  perf report -i "$SCRATCH/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep -v '^#' | grep -v '^$' |
    head -8 | cut -c1-60
  echo "-- hottest symbols outside zlib (zlib has no symbols here)"
  perf report -i "$SCRATCH/perf.data" --stdio --no-children --sort dso,symbol 2>/dev/null | grep -v '^#' |
    grep -v '^$' | grep -v 'libz\.so' | head -15 | cut -c1-100
fi
