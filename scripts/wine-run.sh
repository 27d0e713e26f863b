#!/usr/bin/env bash
# Runs a Windows program under wine for ctest (the emulator of the Windows build). Once in a few
# hundred starts, wine has ended a program before any of it ran: a failure status and no output
# at all. Such a start is tried once more, and said so on standard error; a program that ran,
# which a test program shows by its first line, keeps its own status.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  wine "$@" >"$out"
  status=$?
  if [[ $status -eq 0 || -s $out || $attempt -eq 2 ]]; then
    cat "$out"
    exit "$status"
  fi
  echo "wine ended $1 before it ran (status $status); starting it again" >&2
done
