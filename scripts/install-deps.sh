#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=""
if [ "$(id -u)" != 0 ]; then sudo_cmd=sudo; fi
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq --no-install-recommends \
  cmake make g++ pkg-config libgtest-dev \
  g++-mingw-w64-x86-64-posix wine64 \
  libspeexdsp-dev \
  libssl-dev openssl libsodium-dev libespeak-ng-dev espeak-ng-data \
  libcurl4-openssl-dev ca-certificates \
  chromium chromium-headless-shell poppler-utils \
  clang-14 libfuzzer-14-dev libclang-rt-14-dev \
  libmpfr-dev \
  >/dev/null
