#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the main job: the host program with its
# headless JavaScript side playing the sample session in examples/session.jsonl.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"$(nproc)" --target Quorvel >/dev/null
# The folder the session's update server serves: a 300 000-byte "installer" and its digest.
mkdir -p build/served
head -c 300000 /dev/urandom >build/served/Setup.exe
echo "== served build/served/Setup.exe, SHA-256 $(sha256sum build/served/Setup.exe | cut -d' ' -f1)"
echo "== Quorvel < examples/session.jsonl"
build/plain/bin/Quorvel < examples/session.jsonl
echo "== exit code $?"
