# Sourced by the scripts from the repository's root: the Node that
# scripts/fetch-node.sh put into .cache/node (where the machine's own is too
# old for the web build) comes first on PATH.
if [[ -x $PWD/.cache/node/bin/node ]]; then
  export PATH=$PWD/.cache/node/bin:$PATH
fi
