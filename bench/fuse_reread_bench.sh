#!/usr/bin/env bash
# What it would cost to read every file of a FUSE mount by every backup, as
# tmpfs files are: through a FUSE mount a write through a shared mapping
# moves the file's times only when the kernel writes the page back (about
# 30 s later), so a backup in between takes the previous copy over.
#
#   bench/fuse_reread_bench.sh [--rounds N] [SIZE_MIB]
#
# The shared seeded corpus (SIZE_MIB, default 1000) is seen through a bindfs
# mount of it (needs bindfs, and root or a user allowed to mount FUSE) and
# backed up once to a fresh local destination. Then, alternating within
# every round in an order that rotates from round to round, two unchanged
# re-runs through the mount:
#   trusted     as shipped: files whose size and times are those of their
#               last backup are taken over unread;
#   every-time  every file read again, as reading FUSE files every time
#               would: this computer's settled record is removed before the
#               run, and the folder's head has no parent, so no node is
#               trusted (nothing new is stored; the head is kept).
# Each run is measured with GNU time (wall, user+sys CPU); the report gives
# the medians over the rounds and the load average seen before each run.
# The page cache is warmed through the mount before every run. The demo
# driver's local mode runs the real job in its own process against a
# local-directory destination, as bench/backup_bench.sh does.
#
# Environment: VOG_BENCH_SCRATCH (default build/bench-scratch-fuse, on a
# disk file system), VOG_BENCH_GEN_DIR (default ../shared/bench: gen.py).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROUNDS=5
SIZE_MIB=1000
while (($#)); do
  case $1 in
  --rounds) ROUNDS=$2; shift 2 ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
  *) SIZE_MIB=$1; shift ;;
  esac
done
SCRATCH=${VOG_BENCH_SCRATCH:-$ROOT/build/bench-scratch-fuse}
GEN_DIR=${VOG_BENCH_GEN_DIR:-$ROOT/../shared/bench}
TIME=/usr/bin/time
command -v bindfs >/dev/null || { echo "bindfs is not installed" >&2; exit 2; }

# shellcheck source=bench/release_build.sh
source "$ROOT/bench/release_build.sh"
build_release "3" vogdemo vogprovision

if mountpoint -q "$SCRATCH/fuse" 2>/dev/null; then umount "$SCRATCH/fuse"; fi
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
SCRATCH=$(realpath "$SCRATCH")
CORPUS=$SCRATCH/corpus
FUSE=$SCRATCH/fuse
RESULTS=$SCRATCH/results.txt
: >"$RESULTS"
echo "== scratch folder $SCRATCH ($(df -h --output=source,fstype "$SCRATCH" | tail -1 | tr -s ' '))"
echo "== generating a ${SIZE_MIB} MiB corpus"
python3 "$GEN_DIR/gen.py" "$CORPUS" "$SIZE_MIB" >/dev/null
mkdir -p "$FUSE"
bindfs -f "$CORPUS" "$FUSE" &
BINDFS=$!
cleanup() {
  if mountpoint -q "$FUSE"; then umount "$FUSE" || umount -l "$FUSE" || true; fi
  kill "$BINDFS" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do mountpoint -q "$FUSE" && break; sleep 0.1; done
mountpoint -q "$FUSE" || { echo "bindfs did not mount $FUSE" >&2; exit 1; }
warm() { find "$FUSE" -type f -print0 | xargs -0 cat >/dev/null; }

export XDG_DATA_HOME=$SCRATCH/lib XDG_CONFIG_HOME=$SCRATCH/config VOG_BENCH_PASSWORD=bench-password
VOG_ENDPOINT=http://127.0.0.1:9/bench
uuid() { python3 -c 'import uuid; print(str(uuid.uuid4()).upper())'; }
COMPUTER=$(uuid)
TARGET=$(uuid)
"$BUILD/tests/vogprovision" --local "$SCRATCH/dest" --endpoint "$VOG_ENDPOINT" --computer-uuid "$COMPUTER" \
  --target-uuid "$TARGET" --salt --password-env VOG_BENCH_PASSWORD --folder "$FUSE" >/dev/null
SETTLED=$XDG_DATA_HOME/Vog/Cache.noindex/$TARGET/$COMPUTER/settled

# One measured backup: round, variant, phase.
measure() {
  local round=$1 variant=$2 load
  [ "$variant" = every-time ] && rm -rf "$SETTLED"
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "== round $round, $variant (load $load)"
  if ! "$TIME" -f "%e %U %S" -o "$SCRATCH/time.txt" "$BUILD/tests/vogdemo" --local "$SCRATCH/dest" \
    --endpoint "$VOG_ENDPOINT" --computer-uuid "$COMPUTER" --target-uuid "$TARGET" \
    --password-env VOG_BENCH_PASSWORD >"$SCRATCH/log-$variant-$round.txt" 2>&1; then
    echo "$variant failed; its output:" >&2
    cat "$SCRATCH/log-$variant-$round.txt" >&2
    exit 1
  fi
  local wall user sys
  read -r wall user sys <"$SCRATCH/time.txt"
  echo "$round $variant $wall $user $sys $load" >>"$RESULTS"
}

warm
measure 0 first
for ((round = 1; round <= ROUNDS; round++)); do
  if ((round % 2)); then order=(trusted every-time); else order=(every-time trusted); fi
  for v in "${order[@]}"; do warm; measure "$round" "$v"; done
done

echo
echo "Corpus: $(find "$CORPUS" -type f | wc -l) files, $(du -sh "$CORPUS" | cut -f1), seen through bindfs;" \
  "scratch on $(df --output=source,fstype "$SCRATCH" | tail -1 | tr -s ' '); $(nproc) cores; $ROUNDS rounds"
grep '^0 first' "$RESULTS" | awk '{printf "first backup: %.2f s wall, %.2f CPU s (load %s)\n", $3, $4 + $5, $6}'
python3 - "$RESULTS" <<'REPORT'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
runs = {}
for rnd, variant, wall, user, sys_, load in rows:
    if rnd == "0":
        continue
    runs.setdefault(variant, []).append((float(wall), float(user) + float(sys_), float(load)))
med = statistics.median
print(f"{'unchanged re-run':<18} {'wall s':>8} {'CPU s':>8}  each run's wall s (load before it)")
for variant in ("trusted", "every-time"):
    rs = runs.get(variant, [])
    if rs:
        each = " ".join(f"{r[0]:.2f}({r[2]:.1f})" for r in rs)
        print(f"{variant:<18} {med([r[0] for r in rs]):8.2f} {med([r[1] for r in rs]):8.2f}  {each}")
REPORT
echo "(medians over the rounds; trusted: as shipped; every-time: no node trusted, every file read again)"
