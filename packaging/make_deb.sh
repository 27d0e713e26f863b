#!/usr/bin/env bash
# Writes a Debian package of a built tabulon binary, for any architecture, with dpkg-deb alone
# (dpkg-shlibdeps cannot read a foreign binary): /usr/bin/tabulon, its man page, and the
# documentation Debian policy asks for (copyright pointing to the common Apache-2.0 text, the
# changelog, compressed). Depends is the C library at the version packaging/glibc_floor.sh reads
# from the binary. The package passes lintian without errors (tests/packages/check.sh runs it).
#
# Usage: packaging/make_deb.sh BINARY ARCH VERSION OUTDIR   (ARCH: amd64, arm64)
set -euo pipefail
binary=${1:?usage: make_deb.sh BINARY ARCH VERSION OUTDIR}
arch=${2:?usage: make_deb.sh BINARY ARCH VERSION OUTDIR}
version=${3:?usage: make_deb.sh BINARY ARCH VERSION OUTDIR}
out=${4:?usage: make_deb.sh BINARY ARCH VERSION OUTDIR}
cd "$(dirname "$0")/.."
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

glibc=$(packaging/glibc_floor.sh "$binary")
# The years of the project's history, for the copyright notice.
first_year=$(git log --max-parents=0 --format=%cd --date=format:%Y 2>/dev/null | sort | sed -n 1p)
last_year=$(date -u -d "@$epoch" +%Y)
years=${first_year:-$last_year}
[[ "$years" == "$last_year" ]] || years=$years-$last_year
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$root/usr/share/doc/tabulon"
install -m 0755 "$binary" "$root/usr/bin/tabulon"
gzip -9n <packaging/tabulon.1 >"$root/usr/share/man/man1/tabulon.1.gz"
# A native package's changelog.gz is in Debian's format: one entry for this version, pointing
# to the project's own changelog beside it.
{
  printf 'tabulon (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Release %s. What each release changed is in CHANGELOG.md.gz here.\n\n' "$version"
  printf ' -- tabulon maintainers <maintainers@users.noreply.c-seed-3e9463e1.example>  %s\n' \
    "$(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n >"$root/usr/share/doc/tabulon/changelog.gz"
gzip -9n <CHANGELOG.md >"$root/usr/share/doc/tabulon/CHANGELOG.md.gz"
cp README.md "$root/usr/share/doc/tabulon/"
cat >"$root/usr/share/doc/tabulon/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tabulon

Files: *
Copyright: Copyright $years tabulon maintainers
License: Apache-2.0

Files: usr/bin/tabulon
Copyright: Copyright $years tabulon maintainers
 Copyright Arseny Kapoulkine (pugixml)
 Copyright Eric Biggers (libdeflate)
 Copyright the LLVM project contributors (libc++, in the binaries built with zig)
License: Apache-2.0 and MIT and Apache-2.0 WITH LLVM-exception
 The binary links pugixml (MIT) and libdeflate (MIT) statically, and, when built with zig,
 LLVM's libc++ (Apache-2.0 with LLVM exceptions).

License: Apache-2.0
 On Debian systems, the complete text of the Apache License, Version 2.0, can be found in
 "/usr/share/common-licenses/Apache-2.0".
COPYRIGHT
find "$root/usr" -type d -exec chmod 0755 {} +
find "$root/usr/share" -type f -exec chmod 0644 {} +

installed=$(du -sk --apparent-size "$root/usr" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: tabulon
Version: $version
Architecture: $arch
Maintainer: tabulon maintainers <maintainers@users.noreply.c-seed-3e9463e1.example>
Installed-Size: $installed
Depends: libc6 (>= $glibc)
Section: utils
Priority: optional
Description: MCP server that lets an AI assistant read and edit Excel workbooks
 tabulon speaks the Model Context Protocol (JSON-RPC 2.0 over standard input
 and output). An assistant registered with it can list the sheets of a
 workbook (xlsx, xlsm, xltx, xltm or xlam), read ranges as displayed values,
 read cell formulas, named ranges and data validations, and add, edit and
 remove named ranges; a change is saved through a temporary file renamed over
 the workbook.
CONTROL
(cd "$root" && find usr -type f -printf '%P\n' | LC_ALL=C sort | sed 's|^|usr/|' |
  xargs md5sum >DEBIAN/md5sums)
find "$root" -exec touch -h -d "@$epoch" {} +
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/tabulon_${version}_${arch}.deb" >/dev/null
echo "$out/tabulon_${version}_${arch}.deb"
