#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the C++ tests and the
# end-to-end tests with CTest, the web interface's tests with Vitest.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh || exit 1
source scripts/node-path.sh

# One after the other: beside CTest's programs, the web tests that wait on
# the page (a second by default) fail on a busy machine.
status=0
(cd web && npx vitest run) || status=1
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
exit $status
