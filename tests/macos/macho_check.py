#!/usr/bin/env python3
"""Checks a macOS build of tabulon without a Mac.

Usage: macho_check.py BINARY --min-os 11.0 [--arch arm64 --arch x86_64] [--allow-dylib PATH]...

BINARY is a universal (fat) Mach-O or a single-architecture one. The check fails unless:
  - the file holds exactly the --arch slices asked for, each a 64-bit Mach-O executable
    (MH_EXECUTE) of its own CPU type;
  - each slice loads no library but /usr/lib/libSystem.B.dylib and the --allow-dylib paths;
  - each slice's LC_BUILD_VERSION names macOS with the --min-os minimum;
  - the arm64 slice carries a code signature (LC_CODE_SIGNATURE) whose code directory's page
    hashes match the slice's bytes, page by page, up to the signature: a Mach-O changed after it
    was signed (stripped, patched) fails here, as it would fail to start on Apple silicon.
It prints a line per slice and exits 1 with the reasons when a check fails.
"""
import argparse
import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
CPU_TYPES = {"x86_64": 0x01000007, "arm64": 0x0100000C}
LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB = 0xC, 0x80000018, 0x8000001F
LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB = 0x20, 0x80000023
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_LOAD_UPWARD_DYLIB}
LC_CODE_SIGNATURE = 0x1D
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
PLATFORM_MACOS = 1
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}


class Failure(Exception):
    pass


def version_text(packed):
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}" + (f".{patch}" if patch else "")


def same_version(a, b):
    """Whether two versions are the same, "11" and "11.0" alike; False when a is missing."""
    if a is None:
        return False
    parts = lambda v: [int(x) for x in v.split(".")] + [0] * (3 - len(v.split(".")))
    return parts(a) == parts(b)


def slices(data):
    """(cpu type, bytes) of each architecture in the file."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        (count,) = struct.unpack_from(">I", data, 4)
        out = []
        for i in range(count):
            if magic == FAT_MAGIC:
                cpu, _sub, offset, size, _align = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            else:
                cpu, _sub, offset, size, _align, _ = struct.unpack_from(">iiQQII", data, 8 + 32 * i)
            if offset + size > len(data):
                raise Failure(f"slice {i} runs past the end of the file")
            out.append((cpu & 0xFFFFFFFF, data[offset:offset + size]))
        return out
    if struct.unpack_from("<I", data, 0)[0] == MH_MAGIC_64:
        return [(struct.unpack_from("<I", data, 4)[0], data)]
    raise Failure("not a Mach-O file (magic %08x)" % magic)


def check_signature(image, dataoff, datasize, problems):
    """Checks the code directories of the signature at image[dataoff:dataoff+datasize]."""
    blob = image[dataoff:dataoff + datasize]
    if len(blob) < 12 or dataoff + datasize > len(image):
        problems.append("the code signature lies outside the slice")
        return "none"
    magic, length, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > len(blob):
        problems.append("the code signature is no embedded signature blob (%08x)" % magic)
        return "none"
    directories = 0
    flags_seen = 0
    for i in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot != CSSLOT_CODEDIRECTORY and not (
                CSSLOT_ALTERNATE_CODEDIRECTORIES <= slot < CSSLOT_ALTERNATE_CODEDIRECTORIES + 5):
            continue
        cd = blob[offset:]
        (cd_magic, cd_length, version, flags, hash_offset, _ident, _special, code_slots,
         code_limit, hash_size, hash_type, _platform, page_shift) = struct.unpack_from(
             ">IIIIIIIIIBBBB", cd, 0)
        if cd_magic != CSMAGIC_CODEDIRECTORY:
            problems.append("slot %d holds no code directory" % slot)
            continue
        if version >= 0x20300:
            (code_limit_64,) = struct.unpack_from(">Q", cd, 56)
            if code_limit_64:
                code_limit = code_limit_64
        if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
            problems.append("unknown hash type %d of size %d" % (hash_type, hash_size))
            continue
        if code_limit != dataoff:
            problems.append("the signature covers %d bytes, the code ends at %d" %
                            (code_limit, dataoff))
        page = 1 << page_shift if page_shift else code_limit
        wanted_slots = (code_limit + page - 1) // page
        if code_slots != wanted_slots:
            problems.append("%d page hashes for %d pages" % (code_slots, wanted_slots))
        name, _ = HASHES[hash_type]
        bad = []
        for n in range(min(code_slots, wanted_slots)):
            start = n * page
            digest = hashlib.new(name, image[start:min(start + page, code_limit)]).digest()
            stored = cd[hash_offset + n * hash_size:hash_offset + (n + 1) * hash_size]
            if digest[:hash_size] != stored:
                bad.append(n)
        if bad:
            problems.append("%d of %d page hashes differ from the binary (first: page %d)" %
                            (len(bad), code_slots, bad[0]))
        directories += 1
        flags_seen |= flags
    if directories == 0:
        problems.append("the code signature has no code directory")
        return "none"
    return "ad hoc" if flags_seen & 0x2 else "signed"


def check_slice(arch, image, args):
    problems = []
    magic, cpu, _sub, filetype, ncmds, _sizeofcmds, _flags, _ = struct.unpack_from(
        "<IIIIIIII", image, 0)
    if magic != MH_MAGIC_64:
        raise Failure(f"{arch}: not a 64-bit Mach-O slice")
    if cpu != CPU_TYPES[arch]:
        problems.append("CPU type %#x, not %s's" % (cpu, arch))
    if filetype != MH_EXECUTE:
        problems.append("file type %d, not an executable" % filetype)
    allowed = {"/usr/lib/libSystem.B.dylib", *args.allow_dylib}
    libraries, min_os, signature = [], None, None
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", image, offset)
        if size < 8 or offset + size > len(image):
            raise Failure(f"{arch}: a load command runs past the header")
        if cmd in DYLIB_COMMANDS:
            (name_offset,) = struct.unpack_from("<I", image, offset + 8)
            name = image[offset + name_offset:offset + size].split(b"\0", 1)[0].decode()
            libraries.append(name)
        elif cmd == LC_BUILD_VERSION:
            platform, minos, _sdk = struct.unpack_from("<III", image, offset + 8)
            if platform != PLATFORM_MACOS:
                problems.append("built for platform %d, not macOS" % platform)
            min_os = version_text(minos)
        elif cmd == LC_VERSION_MIN_MACOSX:
            min_os = version_text(struct.unpack_from("<I", image, offset + 8)[0])
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", image, offset + 8)
        offset += size
    for name in libraries:
        if name not in allowed:
            problems.append("loads " + name)
    if "/usr/lib/libSystem.B.dylib" not in libraries:
        problems.append("does not load /usr/lib/libSystem.B.dylib")
    if same_version(min_os, args.min_os) is False:
        problems.append("minimum macOS %s, not %s" % (min_os, args.min_os))
    signed = "unsigned"
    if signature:
        signed = check_signature(image, signature[0], signature[1], problems)
    elif arch == "arm64":
        problems.append("no code signature, which Apple silicon requires")
    print(f"{arch}: executable, macOS {min_os} or later, {signed}, loads {', '.join(libraries)}")
    return [f"{arch}: {p}" for p in problems]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--min-os", required=True)
    parser.add_argument("--arch", action="append", choices=sorted(CPU_TYPES))
    parser.add_argument("--allow-dylib", action="append", default=[])
    args = parser.parse_args()
    wanted = args.arch or ["arm64", "x86_64"]
    with open(args.binary, "rb") as f:
        data = f.read()
    try:
        found = slices(data)
        names = {cpu: arch for arch, cpu in CPU_TYPES.items()}
        archs = [names.get(cpu, "cpu %#x" % cpu) for cpu, _ in found]
        problems = []
        if sorted(archs) != sorted(wanted):
            problems.append("holds %s, not %s" % (", ".join(archs), ", ".join(wanted)))
        for (cpu, image), arch in zip(found, archs):
            if arch in CPU_TYPES:
                problems += check_slice(arch, image, args)
    except (Failure, struct.error, UnicodeDecodeError) as e:
        problems = [str(e) or "truncated Mach-O"]
    if problems:
        for p in problems:
            print(f"{args.binary}: {p}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
