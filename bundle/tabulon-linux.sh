#!/bin/sh
# The bundle's Linux entry point: starts the tabulon binary built for this machine's processor,
# beside this script, in its place (exec), with the same arguments and standard streams.
here=$(dirname "$0")
case $(uname -m) in
  x86_64 | amd64) exec "$here/tabulon-linux-x86_64" "$@" ;;
  aarch64 | arm64) exec "$here/tabulon-linux-arm64" "$@" ;;
  *)
    echo "tabulon: this bundle has no binary for a $(uname -m) processor (x86_64, aarch64)" >&2
    exit 1
    ;;
esac
