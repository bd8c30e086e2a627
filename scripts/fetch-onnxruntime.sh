#!/usr/bin/env bash
# Fetches ONNX Runtime into .cache/onnxruntime (outside git): the shared
# library from the npm package onnxruntime-node and the C API header from
# Debian's libonnxruntime-dev (unpacked, not installed). Both versions are
# pinned and both files checked by SHA-256; a second run reuses the cache.
#
# Environment: QUIBBET_ONNXRUNTIME_DIR overrides the cache folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh

NPM_PACKAGE=onnxruntime-node
NPM_VERSION=1.30.0
NPM_LIBRARY=bin/napi-v6/linux/x64/libonnxruntime.so.1
LIBRARY_SHA256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23

DEB_PACKAGE=libonnxruntime-dev
DEB_VERSION=1.23.2+dfsg-6.1
DEB_SUITE=forky
HEADER_SHA256=71125e66180a991d65c9bdbad4aa20daaa1f7a48c7a5c0fa5f18f250ac839a02

dest=${QUIBBET_ONNXRUNTIME_DIR:-$PWD/.cache/onnxruntime}
library=$dest/lib/libonnxruntime.so.1
header=$dest/include/onnxruntime_c_api.h

sha_ok() { [[ -f $1 ]] && [[ $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]; }

if sha_ok "$library" "$LIBRARY_SHA256" && sha_ok "$header" "$HEADER_SHA256"; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest/lib" "$dest/include"

if ! sha_ok "$library" "$LIBRARY_SHA256"; then
  echo "fetch-onnxruntime: $NPM_PACKAGE@$NPM_VERSION"
  (cd "$work" && npm pack --silent "$NPM_PACKAGE@$NPM_VERSION" > /dev/null)
  tar -xzf "$work"/"$NPM_PACKAGE"-"$NPM_VERSION".tgz -C "$work" "package/$NPM_LIBRARY"
  got=$(sha256sum "$work/package/$NPM_LIBRARY" | cut -d' ' -f1)
  if [[ $got != "$LIBRARY_SHA256" ]]; then
    echo "fetch-onnxruntime: $NPM_LIBRARY has SHA-256 $got, expected $LIBRARY_SHA256" >&2
    exit 1
  fi
  install -m 0644 "$work/package/$NPM_LIBRARY" "$library"
fi

if ! sha_ok "$header" "$HEADER_SHA256"; then
  echo "fetch-onnxruntime: $DEB_PACKAGE $DEB_VERSION ($DEB_SUITE)"
  # A temporary apt configuration: the machine's own Debian mirror (read from
  # its sources, never written down here), with the pinned suite only.
  sources=/etc/apt/sources.list.d/debian.sources
  uri=$(awk '/^URIs:/ { print $2; exit }' "$sources")
  keyring=$(awk '/^Signed-By:/ { print $2; exit }' "$sources")
  if [[ -z $uri ]]; then
    echo "fetch-onnxruntime: no Debian URI in $sources" >&2
    exit 1
  fi
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/deb"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: $DEB_SUITE"
    echo "Components: main"
    [[ -n $keyring ]] && echo "Signed-By: $keyring"
  } > "$work/apt/temporary.sources"
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/parts"
            -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
            -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Get::List-Cleanup=0" -o "APT::Sandbox::User=root")
  mkdir -p "$work/apt/parts"
  mv "$work/apt/temporary.sources" "$work/apt/parts/temporary.sources"
  apt-get "${apt_opts[@]}" -q update > "$work/apt-update.log" 2>&1 || {
    cat "$work/apt-update.log" >&2
    exit 1
  }
  if ! (cd "$work/deb" && apt-get "${apt_opts[@]}" -q download "$DEB_PACKAGE=$DEB_VERSION" > /dev/null); then
    echo "fetch-onnxruntime: $DEB_PACKAGE $DEB_VERSION is not served; the suite offers:" >&2
    apt-cache "${apt_opts[@]}" policy "$DEB_PACKAGE" >&2
    exit 1
  fi
  dpkg-deb -x "$work"/deb/*.deb "$work/root"
  got=$(sha256sum "$work/root/usr/include/onnxruntime/onnxruntime_c_api.h" | cut -d' ' -f1)
  if [[ $got != "$HEADER_SHA256" ]]; then
    echo "fetch-onnxruntime: onnxruntime_c_api.h has SHA-256 $got, expected $HEADER_SHA256" >&2
    exit 1
  fi
  cp -r "$work/root/usr/include/onnxruntime/." "$dest/include/"
fi
echo "fetch-onnxruntime: ready in $dest"
