#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine:
# Debian packages, Node for the web build, the web interface's npm packages
# and ONNX Runtime. A second run finds everything in place and returns quickly.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_install() {
  echo "setup: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "$@"
}

not_installed() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

mapfile -t packages < <(grep -v -E '^\s*(#|$)' scripts/apt-packages.txt)
mapfile -t missing < <(not_installed "${packages[@]}")
if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi

# The web build and its npm packages need a Node that every package accepts
# (node_accepted in scripts/node-path.sh). Where the machine's Node is not
# one (Debian 12's is 18) or is missing, Debian's nodejs and npm give npm, and
# npm fetches the pinned Node of scripts/node.lock into .cache/node, which
# every script then puts first on PATH (and which follows the lock from then
# on).
source scripts/node-path.sh
if [[ -e .cache/node ]] || ! node_accepted; then
  found=$(node --version 2>/dev/null || echo "no node")
  # A machine with npm already (Node from elsewhere) keeps its own npm.
  if ! node_accepted && ! command -v npm > /dev/null; then
    mapfile -t missing < <(not_installed nodejs npm)
    if ((${#missing[@]})); then
      apt_install "${missing[@]}" || true
    fi
  fi
  scripts/fetch-node.sh || true
  source scripts/node-path.sh
  if ! node_accepted; then
    echo "setup: the web build needs Node $NODE_ACCEPTED; found $found, and the pinned one (scripts/node.lock) could not be fetched with npm: install such a Node and put it first on PATH" >&2
    exit 1
  fi
fi

# npm ci only when the lock file changed since the last install.
stamp=web/node_modules/.quibbet-lock.sha256
want=$(sha256sum web/package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  (cd web && npm ci --no-audit --no-fund)
  echo "$want" > "$stamp"
fi

if [[ -x scripts/fetch-onnxruntime.sh ]]; then
  scripts/fetch-onnxruntime.sh
fi
