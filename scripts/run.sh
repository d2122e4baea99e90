#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the main job: the host program with its
# headless JavaScript side playing the sample session in examples/session.jsonl.
#
# Each run is a user session of its own: its own session folder (so a run beside another one is
# not handed over to it as a second copy), its own app data and temporary folder (the app's file
# names there are fixed), its own served folder, and a free port for the session's update server
# in place of the 47443 the file names.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"$(nproc)" --target Quorvel >/dev/null

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-run-XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
mkdir -p "$run_dir/session" "$run_dir/data" "$run_dir/tmp" "$run_dir/served"

# A port nothing listens on: a connection to it is refused.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((49152 + RANDOM % 16384))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}
port=$(free_port)

# The folder the session's update server serves: a 300 000-byte "installer" and its digest.
head -c 300000 /dev/urandom >"$run_dir/served/Setup.exe"
echo "== served Setup.exe on port $port, SHA-256 $(sha256sum "$run_dir/served/Setup.exe" | cut -d' ' -f1)"
echo "== Quorvel < examples/session.jsonl"
code=0
sed -e "s|47443|$port|g" -e "s|\"folder\":\"build/served\"|\"folder\":\"$run_dir/served\"|" examples/session.jsonl |
  QUORVEL_SESSION_DIR="$run_dir/session" XDG_DATA_HOME="$run_dir/data" TMPDIR="$run_dir/tmp" \
    build/plain/bin/Quorvel || code=$?
echo "== exit code $code"
exit "$code"
