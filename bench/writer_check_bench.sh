#!/usr/bin/env bash
# What the check for writers costs a backup: after a file is read, a read
# lease is taken on its descriptor and given back at once, to tell whether
# another program still holds the file open for writing (or mapped writable).
#
#   bench/writer_check_bench.sh [--rounds N] [--large-mib N] [SIZE_MIB]
#
# On the shared seeded corpus (SIZE_MIB, default 1000): the first backup to a
# fresh local destination and an unchanged re-run, each with the check and
# without it (the test-only variable VOG_TEST_SKIP_WRITER_CHECK=1, which makes
# every file answer as on a file system without leases), the two alternating
# within every round and in an order that rotates from round to round. Then a
# folder of one large file (--large-mib, default 1024) that a background
# process holds open for writing without changing it, as a database held open
# by a running program: with the check every backup reads it again (its
# chunks are stored already, so nothing is uploaded), without it an unchanged
# re-run takes it over. Each run is measured with GNU time
# (wall, user+sys CPU); the report gives the medians over the rounds and the
# load average seen before each run. The demo driver's local mode runs the
# real job in its own process against a local-directory destination, as
# bench/backup_bench.sh does.
#
# Environment: VOG_BENCH_SCRATCH (default build/bench-scratch-writers),
# VOG_BENCH_GEN_DIR (default ../shared/bench: gen.py).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROUNDS=5
LARGE_MIB=1024
SIZE_MIB=1000
while (($#)); do
  case $1 in
  --rounds) ROUNDS=$2; shift 2 ;;
  --large-mib) LARGE_MIB=$2; shift 2 ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
  *) SIZE_MIB=$1; shift ;;
  esac
done
SCRATCH=${VOG_BENCH_SCRATCH:-$ROOT/build/bench-scratch-writers}
GEN_DIR=${VOG_BENCH_GEN_DIR:-$ROOT/../shared/bench}
TIME=/usr/bin/time

# shellcheck source=bench/release_build.sh
source "$ROOT/bench/release_build.sh"
build_release "3" vogdemo vogprovision

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
SCRATCH=$(realpath "$SCRATCH")
CORPUS=$SCRATCH/corpus
LARGE=$SCRATCH/large
RESULTS=$SCRATCH/results.txt
: >"$RESULTS"
echo "== scratch folder $SCRATCH ($(df -h --output=source,fstype "$SCRATCH" | tail -1 | tr -s ' '))"
echo "== generating a ${SIZE_MIB} MiB corpus and a ${LARGE_MIB} MiB file"
python3 "$GEN_DIR/gen.py" "$CORPUS" "$SIZE_MIB" >/dev/null
mkdir -p "$LARGE"
head -c "$((LARGE_MIB << 20))" /dev/urandom >"$LARGE/held.db"
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }

export XDG_DATA_HOME XDG_CONFIG_HOME VOG_BENCH_PASSWORD=bench-password
VOG_ENDPOINT=http://127.0.0.1:9/bench
uuid() { python3 -c 'import uuid; print(str(uuid.uuid4()).upper())'; }

# A fresh destination (and user library) per variant, for one folder.
fresh() {
  local variant=$1 folder=$2
  XDG_DATA_HOME=$SCRATCH/lib-$variant XDG_CONFIG_HOME=$SCRATCH/config-$variant
  rm -rf "$SCRATCH/dest-$variant" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  COMPUTER=$(uuid) TARGET=$(uuid)
  echo "$COMPUTER $TARGET" >"$SCRATCH/ids-$variant"
  XDG_DATA_HOME=$XDG_DATA_HOME XDG_CONFIG_HOME=$XDG_CONFIG_HOME "$BUILD/tests/vogprovision" \
    --local "$SCRATCH/dest-$variant" --endpoint "$VOG_ENDPOINT" --computer-uuid "$COMPUTER" --target-uuid "$TARGET" \
    --salt --password-env VOG_BENCH_PASSWORD --folder "$folder" >/dev/null
}
# One measured backup: round, variant (check|nocheck), phase.
measure() {
  local round=$1 variant=$2 phase=$3 skip=""
  local computer target load
  read -r computer target <"$SCRATCH/ids-$variant"
  [ "$variant" = nocheck ] && skip=1
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "== round $round, $variant: $phase (load $load)"
  if ! XDG_DATA_HOME=$SCRATCH/lib-$variant XDG_CONFIG_HOME=$SCRATCH/config-$variant VOG_TEST_SKIP_WRITER_CHECK=$skip \
    "$TIME" -f "%e %U %S" -o "$SCRATCH/time.txt" "$BUILD/tests/vogdemo" --local "$SCRATCH/dest-$variant" \
    --endpoint "$VOG_ENDPOINT" --computer-uuid "$computer" --target-uuid "$target" \
    --password-env VOG_BENCH_PASSWORD >"$SCRATCH/log-$variant-$phase-$round.txt" 2>&1; then
    echo "$variant $phase failed; its output:" >&2
    cat "$SCRATCH/log-$variant-$phase-$round.txt" >&2
    exit 1
  fi
  local wall user sys
  read -r wall user sys <"$SCRATCH/time.txt"
  echo "$round $variant $phase $wall $user $sys $load" >>"$RESULTS"
}

for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then order=(check nocheck); else order=(nocheck check); fi
  for v in "${order[@]}"; do fresh "$v" "$CORPUS"; done
  for v in "${order[@]}"; do warm "$CORPUS"; measure "$round" "$v" corpus-first; done
  for v in "${order[@]}"; do warm "$CORPUS"; measure "$round" "$v" corpus-unchanged; done
done

# The large file, held open for writing (never written) by a background
# process from before its first backup on: a backup that read it while held
# does not vouch for it, so with the check each one reads it again.
sleep 100000 3>>"$LARGE/held.db" &
HOLDER=$!
trap 'kill $HOLDER 2>/dev/null || true' EXIT
for v in check nocheck; do fresh "$v" "$LARGE"; measure 0 "$v" large-first; done
for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then order=(check nocheck); else order=(nocheck check); fi
  for v in "${order[@]}"; do warm "$LARGE"; measure "$round" "$v" large-held-unchanged; done
done

echo
echo "Corpus: $(find "$CORPUS" -type f | wc -l) files, $(du -sh "$CORPUS" | cut -f1); large file ${LARGE_MIB} MiB;" \
  "scratch on $(df --output=source,fstype "$SCRATCH" | tail -1 | tr -s ' '); $(nproc) cores; $ROUNDS rounds"
python3 - "$RESULTS" <<'REPORT'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
runs = {}
for rnd, variant, phase, wall, user, sys_, load in rows:
    if rnd == "0":
        continue
    runs.setdefault((phase, variant), []).append((float(wall), float(user) + float(sys_), float(load)))
med = statistics.median
print(f"{'run':<22} {'variant':<9} {'wall s':>8} {'CPU s':>8}  each run's wall s (load before it)")
for phase in ("corpus-first", "corpus-unchanged", "large-held-unchanged"):
    for variant in ("check", "nocheck"):
        rs = runs.get((phase, variant), [])
        if not rs:
            continue
        each = " ".join(f"{r[0]:.2f}({r[2]:.1f})" for r in rs)
        print(f"{phase:<22} {variant:<9} {med([r[0] for r in rs]):8.2f} {med([r[1] for r in rs]):8.2f}  {each}")
REPORT
echo "(medians over the rounds; check: as shipped; nocheck: VOG_TEST_SKIP_WRITER_CHECK=1; the page cache was"
echo " warmed by reading the folder before every run)"
