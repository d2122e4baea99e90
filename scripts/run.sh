#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the main job: the host program with its
# headless JavaScript side playing the sample session in examples/session.jsonl.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"$(nproc)" --target Quorvel >/dev/null
echo "== Quorvel < examples/session.jsonl"
build/plain/bin/Quorvel < examples/session.jsonl
echo "== exit code $?"
