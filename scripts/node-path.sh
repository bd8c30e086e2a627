# Sourced by the scripts (and the web build) from the repository's root: the
# Node that scripts/fetch-node.sh put into .cache/node (where the machine's
# own is not one that node_accepted takes) comes first on PATH.
if [[ -x $PWD/.cache/node/bin/node ]]; then
  export PATH=$PWD/.cache/node/bin:$PATH
fi

# Whether the `node` on PATH is one that every npm package of
# web/package-lock.json declares in its engines, so that `npm ci` warns of
# none: 22 from 22.13 (jsdom), 24, and 26 on (nanoid, which the DOCX library
# uses, takes ^22 || ^24 || >=26). The odd releases between, 23 and 25, are
# not declared and no longer maintained, so they count as too old.
node_accepted() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  [[ $version =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  local major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  (((major == 22 && minor >= 13) || major == 24 || major >= 26))
}
NODE_ACCEPTED="22.13 or a later 22, 24, or 26 and newer"
