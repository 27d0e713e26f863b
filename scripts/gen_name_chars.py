#!/usr/bin/env python3
"""Writes src/workbook/name_chars_table.inc: the characters a defined name may start with and
the characters that may follow, as sorted, disjoint, inclusive code-point ranges above ASCII.

The ranges come from Unicode character properties over the Basic Multilingual Plane:
  start:  letters, letter numbers, currency and other symbols;
  follow: letters, all numbers, all symbols, marks, connector punctuation, format characters
          and private-use characters.
Some rows are fixed because names saved by spreadsheet programs rely on them (see PINNED), and
each set has a fixed number of ranges (START_COUNT, FOLLOW_COUNT). To reach it, the gaps that
cost the fewest assigned characters are filled (unassigned code points cost nothing), or the
smallest ranges dropped, whichever admits or loses fewer assigned characters; a set with too
few ranges loses its lowest symbols (category So) that stand inside a range. Every character
that may start a name may also follow.
"""
import sys
import unicodedata

START_COUNT = 443
FOLLOW_COUNT = 425

FIRST_ROWS = [(0xA1, 0xA1), (0xA4, 0xA4), (0xA7, 0xA8), (0xAA, 0xAA), (0xAD, 0xAD),
              (0xAF, 0xBA)]

# (first rows ending in the given range, telling ranges, last range)
PINNED = {
    "start": (FIRST_ROWS + [(0xBC, 0x2B8)],
              [(0x4E00, 0x9FC3), (0xAC00, 0xD7A3), (0xE000, 0xF848)],
              (0xFFE0, 0xFFE6)),
    "follow": (FIRST_ROWS + [(0xBC, 0x377)],
               [(0x2460, 0x269D), (0x4DC0, 0x9FC3), (0xAC00, 0xD7A3)],
               (0xFFF9, 0xFFFD)),
}

LETTERS = {"Lu", "Ll", "Lt", "Lm", "Lo"}
START_CATEGORIES = LETTERS | {"Nl", "Sc", "So"}
FOLLOW_CATEGORIES = LETTERS | {"Nl", "No", "Nd", "Sm", "Sc", "Sk", "So", "Mn", "Mc", "Me", "Pc",
                               "Cf", "Co"}


def ranges_of(member):
    out = []
    cp = 0
    while cp < len(member):
        if member[cp]:
            first = cp
            while cp + 1 < len(member) and member[cp + 1]:
                cp += 1
            out.append([first, cp])
        cp += 1
    return out


def split_at(rows, cp):
    out = []
    for a, b in rows:
        if a < cp < b:
            out += [[a, cp - 1], [cp + 1, b]]
        else:
            out.append([a, b])
    return out


def assigned(cp):
    return unicodedata.category(chr(cp)) not in ("Cn", "Cs")


def build(categories, pinned, target, within=None):
    first_rows, telling, last = pinned
    member = [False] * 0x10000
    for cp in range(0xA1, last[1] + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        member[cp] = unicodedata.category(chr(cp)) in categories
    locked = [False] * 0x10000  # code points whose membership is fixed
    # The first rows: exactly these up to the code point after the last of them.
    head_end = first_rows[-1][1] + 1
    for cp in range(0xA1, head_end + 1):
        member[cp] = any(a <= cp <= b for a, b in first_rows)
        locked[cp] = True
    for a, b in telling + [last]:
        for cp in range(a, b + 1):
            member[cp] = True
            locked[cp] = True
        member[a - 1] = member[b + 1] = False
        locked[a - 1] = locked[b + 1] = True
    for cp in range(last[1] + 1, 0x10000):
        member[cp] = False
    for cp in range(0xD800, 0xE000):
        member[cp] = False
        locked[cp] = True

    if within is not None:
        for cp in range(0x10000):
            if not within[cp]:
                member[cp] = False
                locked[cp] = True
    rows = ranges_of(member)
    while len(rows) > target:
        best = None  # (cost, size, kind, index)
        for i in range(len(rows) - 1):
            gap = range(rows[i][1] + 1, rows[i + 1][0])
            if any(locked[cp] for cp in gap):
                continue
            cost = sum(1 for cp in gap if assigned(cp))
            cand = (cost, len(gap), 0, i)
            best = cand if best is None or cand < best else best
        for i, (a, b) in enumerate(rows):
            if any(locked[cp] for cp in range(a, b + 1)):
                continue
            cand = (b - a + 1, b - a + 1, 1, i)
            best = cand if best is None or cand < best else best
        if best is None:
            sys.exit("cannot reach %d ranges" % target)
        _, _, kind, i = best
        if kind == 0:
            rows[i][1] = rows[i + 1][1]
            del rows[i + 1]
        else:
            del rows[i]
    while len(rows) < target:
        split = None
        for a, b in rows:
            for cp in range(a + 1, b):
                if not locked[cp] and unicodedata.category(chr(cp)) == "So":
                    split = cp
                    break
            if split:
                break
        if split is None:
            sys.exit("cannot reach %d ranges" % target)
        rows = split_at(rows, split)
    return rows


def check(rows, pinned, target):
    first_rows, telling, last = pinned
    assert len(rows) == target, len(rows)
    assert [tuple(r) for r in rows[:len(first_rows)]] == first_rows
    for t in telling:
        assert list(t) in rows, t
    assert tuple(rows[-1]) == last
    for (a, b), (c, d) in zip(rows, rows[1:]):
        assert a <= b < c - 1 <= d


def write(out, name, rows):
    out.write("inline constexpr CodePointRange %s[] = {\n" % name)
    for a, b in rows:
        out.write("    {0x%04X, 0x%04X},\n" % (a, b))
    out.write("};\n")


def main():
    follow = build(FOLLOW_CATEGORIES, PINNED["follow"], FOLLOW_COUNT)
    in_follow = [False] * 0x10000
    for a, b in follow:
        for cp in range(a, b + 1):
            in_follow[cp] = True
    start = build(START_CATEGORIES, PINNED["start"], START_COUNT, in_follow)
    check(start, PINNED["start"], START_COUNT)
    check(follow, PINNED["follow"], FOLLOW_COUNT)
    inside = lambda cp, rows: any(a <= cp <= b for a, b in rows)
    assert all(inside(cp, follow) for a, b in start for cp in range(a, b + 1))
    path = sys.argv[1] if len(sys.argv) > 1 else "src/workbook/name_chars_table.inc"
    with open(path, "w") as out:
        out.write("// Characters above ASCII that may start (kNameStartRanges) or follow\n")
        out.write("// (kNameFollowRanges) in a defined name: sorted, disjoint, inclusive ranges.\n")
        out.write("// Generated from the Unicode %s data of Python %s by scripts/gen_name_chars.py.\n"
                  % (unicodedata.unidata_version, sys.version.split()[0]))
        write(out, "kNameStartRanges", start)
        write(out, "kNameFollowRanges", follow)


main()
