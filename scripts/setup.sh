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

# The web build needs Node 20.19 or newer (Vite 8). Where the machine's Node
# is older or missing, Debian's nodejs and npm give npm, and npm fetches the
# pinned Node of scripts/node.lock into .cache/node, which every script then
# puts first on PATH (and which follows the lock from then on).
NODE_MIN=20.19.0
node_ok() {
  local v
  v=$(node --version 2>/dev/null) || return 1
  [[ $v == v* ]] && printf '%s\n%s\n' "$NODE_MIN" "${v#v}" | sort -V -C
}
source scripts/node-path.sh
if [[ -e .cache/node ]] || ! node_ok; then
  found=$(node --version 2>/dev/null || echo "no node")
  # A machine with npm already (Node from elsewhere) keeps its own.
  if ! node_ok && ! command -v npm > /dev/null; then
    mapfile -t missing < <(not_installed nodejs npm)
    if ((${#missing[@]})); then
      apt_install "${missing[@]}" || true
    fi
  fi
  scripts/fetch-node.sh || true
  source scripts/node-path.sh
  if ! node_ok; then
    echo "setup: the web build needs Node $NODE_MIN or newer; found $found, and the pinned one (scripts/node.lock) could not be fetched with npm: install Node $NODE_MIN or newer and put it first on PATH" >&2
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
