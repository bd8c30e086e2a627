#!/usr/bin/env bash
# Fetches the Node of scripts/node.lock into .cache/node (outside git) with
# npm, from npm's configured registry, and checks the package against the
# lock's integrity before unpacking it. A second run reuses the cache.
set -euo pipefail
cd "$(dirname "$0")/.."

lock() { awk -v key="$1" '$1 == key { print $2 }' scripts/node.lock; }
package=$(lock package)
version=$(lock version)
integrity=$(lock integrity)

dest=$PWD/.cache/node
if [[ -x $dest/bin/node && $("$dest/bin/node" --version 2>/dev/null) == "v$version" ]]; then
  exit 0
fi
if [[ $(uname -s)-$(uname -m) != Linux-x86_64 ]]; then
  echo "fetch-node: $package is for Linux on x86-64, not $(uname -s) on $(uname -m)" >&2
  exit 1
fi

if ! command -v npm > /dev/null; then
  echo "fetch-node: no npm to fetch $package with" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetch-node: $package@$version"
(cd "$work" && npm pack --silent "$package@$version" > /dev/null)
tarball=$work/$package-$version.tgz
# The lock's integrity is npm's: "sha512-" and the digest in base64.
want=$(printf '%s' "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
got=$(sha512sum "$tarball" | cut -d' ' -f1)
if [[ $got != "$want" ]]; then
  echo "fetch-node: $package@$version has the SHA-512 $got, expected $want" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/bin/node
rm -rf "$dest"
install -D -m 0755 "$work/package/bin/node" "$dest/bin/node"
echo "fetch-node: $("$dest/bin/node" --version) ready in $dest"
