#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the C++ tests and the
# end-to-end tests with CTest, the web interface's tests with Vitest.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh || exit 1
source scripts/node-path.sh

# The web tests run beside CTest, whose end-to-end tests spend most of their
# time waiting on the program; their report follows CTest's.
status=0
web_log=$(mktemp)
trap 'rm -f "$web_log"' EXIT
(cd web && npx vitest run > "$web_log" 2>&1) &
web=$!
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
wait "$web" || status=1
cat "$web_log"
exit $status
