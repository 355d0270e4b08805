#!/usr/bin/env bash
# SFTP destination benchmark against a loopback OpenSSH sshd:
#   1. upload throughput of the SFTP client (sftp_tool upload: login, upload
#      to the temporary folder, rename into place) beside scp of the same
#      bytes to the same server, in the same run, paired by farm-bench;
#      the goal is at least 70% of scp's throughput;
#   2. listing 10,000 objects laid out as a backup stores them
#      (objects/<2>/<38>); the goal is under 2 seconds.
#
#   bench/sftp_bench.sh [SIZE_MIB]     (default 256)
#
# Environment: VOG_BENCH_SCRATCH (default build/sftp-bench-scratch).
# Needs root or a user sshd accepts (the server runs with a private config).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SIZE_MIB=${1:-256}
SCRATCH=${VOG_BENCH_SCRATCH:-$ROOT/build/sftp-bench-scratch}
BUILD=$ROOT/build/release

echo "== building sftp_tool (Release) in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOG_BUILD_TESTS=ON -DVOG_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target sftp_tool >/dev/null

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
SCRATCH=$(realpath "$SCRATCH")
export XDG_DATA_HOME=$SCRATCH/library
mkdir -p "$SCRATCH/data" /run/sshd 2>/dev/null || true
ssh-keygen -q -t ed25519 -N '' -f "$SCRATCH/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$SCRATCH/user_key"
cp "$SCRATCH/user_key.pub" "$SCRATCH/authorized_keys"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$SCRATCH/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $SCRATCH/host_key
PidFile $SCRATCH/sshd.pid
AuthorizedKeysFile $SCRATCH/authorized_keys
Subsystem sftp internal-sftp
StrictModes no
PasswordAuthentication no
LogLevel ERROR
CONF
/usr/sbin/sshd -D -e -f "$SCRATCH/sshd_config" 2>"$SCRATCH/sshd.log" &
SSHD=$!
trap 'kill $SSHD 2>/dev/null; rm -rf "$SCRATCH"' EXIT
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT)).close()" 2>/dev/null && break
  sleep 0.05
done

USER_NAME=$(id -un)
ENDPOINT="sftp://$USER_NAME@127.0.0.1:$PORT$SCRATCH/data"
TOOL=$BUILD/bench/sftp_tool
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$SCRATCH/payload"

echo "== upload of $SIZE_MIB MiB: sftp_tool (A) against scp (B)"
SCP="scp -q -i $SCRATCH/user_key -P $PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
SCP="$SCP -o BatchMode=yes $SCRATCH/payload $USER_NAME@127.0.0.1:$SCRATCH/data/scp-copy"
farm-bench -n 5 --timeout 600 --vs "$SCP" -- \
  "$TOOL" upload "$ENDPOINT" "$SCRATCH/user_key" "$SCRATCH/payload" "$SCRATCH/data/vog-copy"
cmp "$SCRATCH/payload" "$SCRATCH/data/vog-copy" && echo "uploaded copy is identical"

echo "== listing 10,000 objects in the split layout"
python3 - "$SCRATCH/data/objects" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
for i in range(10000):
    h = hashlib.sha1(b"%d" % i).hexdigest()
    os.makedirs(os.path.join(root, h[:2]), exist_ok=True)
    with open(os.path.join(root, h[:2], h[2:]), "wb") as f:
        f.write(b"o")
PY
for _ in 1 2 3; do
  "$TOOL" list "$ENDPOINT" "$SCRATCH/user_key" "$SCRATCH/data/objects/"
done
