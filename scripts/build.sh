#!/usr/bin/env bash
# Configures and builds everything into build/ (reused by later runs).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > build.log 2>&1 || { cat build.log; exit 1; }
cmake --build build -j "$(nproc)"
