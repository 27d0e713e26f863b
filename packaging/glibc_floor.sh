#!/usr/bin/env bash
# Prints the oldest glibc a binary runs on: the highest GLIBC_x.y symbol version among the
# dynamic symbols it imports (readelf --dyn-syms, which reads an ELF file of any processor, where
# objdump reads only the machine's own), e.g. "2.28". Usage: packaging/glibc_floor.sh BINARY
set -euo pipefail
binary=${1:?usage: glibc_floor.sh BINARY}
floor=$(readelf --dyn-syms -W "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n 1)
if [[ -z "$floor" ]]; then
  echo "glibc_floor.sh: $binary imports no versioned glibc symbol" >&2
  exit 1
fi
echo "$floor"
