#!/usr/bin/env python3
"""Shows that macho_check.py refuses what it must, on copies of a good universal binary.

Usage: macho_check_test.py UNIVERSAL_BINARY MIN_OS
Each case changes a copy and expects the checker's verdict: the binary as built passes; a byte
changed in the arm64 slice after signing, another minimum macOS, a library not allowed, a
missing slice and a file that is no Mach-O are refused.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run_check(path, min_os, allow_iconv=True, archs=("arm64", "x86_64")):
    command = [sys.executable, os.path.join(HERE, "macho_check.py"), path, "--min-os", min_os]
    for arch in archs:
        command += ["--arch", arch]
    if allow_iconv:
        command += ["--allow-dylib", "/usr/lib/libiconv.2.dylib"]
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stderr


def arm64_slice(data):
    (count,) = struct.unpack_from(">I", data, 4)
    for i in range(count):
        cpu, _sub, offset, size, _align = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if cpu == 0x0100000C:
            return offset, size
    raise SystemExit("no arm64 slice in the universal binary")


def main():
    binary, min_os = sys.argv[1], sys.argv[2]
    with open(binary, "rb") as f:
        good = f.read()
    offset, size = arm64_slice(good)
    changed = bytearray(good)
    changed[offset + 0x4000 + 123] ^= 0x01  # in the code, past the first page
    cases = [
        ("the binary as built", good, {}, 0, ""),
        ("a byte changed after signing", bytes(changed), {}, 1, "page hashes differ"),
        ("another minimum macOS", good, {"min_os": "12.0"}, 1, "minimum macOS"),
        ("a library not allowed", good, {"allow_iconv": False}, 1, "loads /usr/lib/libiconv"),
        ("the arm64 slice alone", good[offset:offset + size], {}, 1, "holds arm64, not"),
        ("no Mach-O", b"\x7fELF" + good[4:64], {}, 1, "not a Mach-O"),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for label, data, options, want_status, want_text in cases:
            path = os.path.join(folder, "tabulon")
            with open(path, "wb") as f:
                f.write(data)
            status, errors = run_check(path, options.get("min_os", min_os),
                                       options.get("allow_iconv", True))
            if status != want_status or want_text not in errors:
                print(f"FAIL {label}: status {status}, {errors.strip() or 'no message'}")
                failures += 1
            else:
                print(f"ok   {label}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
