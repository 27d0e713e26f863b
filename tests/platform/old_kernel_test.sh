#!/bin/sh
# Runs the end-to-end saving cases against a server that old_kernel_shim.so makes answer as an
# older kernel does (no O_TMPFILE, no copy_file_range, no fallocate), then checks from the shim's
# log that each of those calls was refused at least once, so the fallbacks were what saved.
# Usage: old_kernel_test.sh E2E_TEST SERVER SHIM
set -eu
e2e=$1 server=$2 shim=$3
log=$(mktemp)
trap 'rm -f "$log"' EXIT
TABULON_SERVER_COMMAND="env LD_PRELOAD=$shim TABULON_SHIM_LOG=$log $server" \
  "$e2e" --gtest_filter='SaveTest.*:SaveSafetyTest.*:SaveFidelityTest.*:AddNamedRangeTest.*:EditNamedRangeTest.*:RemoveNamedRangeTest.*:ChangingToolsTest.*' --gtest_brief=1
for call in O_TMPFILE copy_file_range fallocate; do
  if ! grep -qx "$call" "$log"; then
    echo "old_kernel_test: the server never called $call, so its fallback was not tested" >&2
    exit 1
  fi
done
echo "old_kernel_test: saved through the fallbacks of $(sort -u "$log" | tr '\n' ' ')"
