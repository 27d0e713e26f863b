#!/usr/bin/env python3
"""Writes src/base/case_fold_table.inc: Unicode simple case folding as (code point, folded) pairs.

A code point whose full folding is one character folds to it; otherwise its lower-case form is
used when that is one character (the simple mapping of CaseFolding.txt's S entries)."""
import sys

pairs = []
for cp in range(0x110000):
    if 0xD800 <= cp < 0xE000:
        continue
    c = chr(cp)
    f = c.casefold()
    if len(f) != 1:
        lower = c.lower()
        f = lower if len(lower) == 1 else c
    if f != c:
        pairs.append((cp, ord(f)))
with open(sys.argv[1] if len(sys.argv) > 1 else "src/base/case_fold_table.inc", "w") as out:
    out.write("// Simple case folding pairs (code point, folded), sorted by code point.\n")
    out.write("// Generated from the Unicode data of Python %s by scripts/gen_case_fold.py.\n"
              % sys.version.split()[0])
    for a, b in pairs:
        out.write("{0x%X, 0x%X},\n" % (a, b))
