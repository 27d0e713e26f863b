#!/usr/bin/env bash
# Cross-builds tabulon for macOS 11 or later and joins the two builds into one universal binary,
# build-zig/macos/tabulon, which it prints:
#   arm64   (Apple silicon)  scripts/build-zig.sh aarch64-macos.11.0, signed ad hoc by zig's linker
#   x86_64  (Intel)          scripts/build-zig.sh x86_64-macos.11.0
# llvm-lipo (Debian's llvm-14) copies each slice into the universal file whole, so the arm64
# slice's signature still matches it; nothing strips or changes a slice after it was linked.
# tests/macos/macho_check.py checks the result (the test command's macos stage).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --cross

arm64=$(scripts/build-zig.sh aarch64-macos.11.0 "$@")
x86_64=$(scripts/build-zig.sh x86_64-macos.11.0 "$@")
mkdir -p build-zig/macos
llvm-lipo-14 -create "$arm64" "$x86_64" -output build-zig/macos/tabulon.new
mv build-zig/macos/tabulon.new build-zig/macos/tabulon
echo "$PWD/build-zig/macos/tabulon"
