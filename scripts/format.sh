#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format. With --check it changes nothing
# and fails, listing the files, when any file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' 2>/dev/null ||
  find src tests bench \( -name '*.cc' -o -name '*.h' \))
if [[ "${1:-}" == "--check" ]]; then
  unformatted=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if ((${#unformatted[@]} > 0)); then
    printf 'not formatted (run scripts/format.sh): %s\n' "${unformatted[@]}"
    exit 1
  fi
  echo "${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
