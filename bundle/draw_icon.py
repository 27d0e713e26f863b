#!/usr/bin/env python3
"""Draws tabulon's bundle icon, a 512x512 PNG: a white sheet with a green header row and a grid
of cells on a rounded green square. Standard library only (zlib and struct write the PNG); the
same bytes on every run. Usage: draw_icon.py OUT.png"""
import struct
import sys
import zlib

SIZE = 512
CORNER = 96  # radius of the background's rounded corners
BACKGROUND = (0x1E, 0x6B, 0x45, 0xFF)
SHEET = (0xFF, 0xFF, 0xFF, 0xFF)
HEADER = (0xA8, 0xD8, 0xB9, 0xFF)
GRID = (0x1E, 0x6B, 0x45, 0xFF)
CLEAR = (0, 0, 0, 0)

# The sheet: 4 columns x 5 rows of cells, the first row a header, between these bounds.
LEFT, TOP, RIGHT, BOTTOM = 96, 112, 416, 400
COLUMNS, ROWS, LINE = 4, 5, 8


def inside_rounded_square(x, y):
    cx = min(max(x, CORNER), SIZE - 1 - CORNER)
    cy = min(max(y, CORNER), SIZE - 1 - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER**2


def on_grid_line(x, y):
    column_width = (RIGHT - LEFT) / COLUMNS
    row_height = (BOTTOM - TOP) / ROWS
    for i in range(COLUMNS + 1):
        if abs(x - (LEFT + i * column_width)) < LINE / 2:
            return True
    for i in range(ROWS + 1):
        if abs(y - (TOP + i * row_height)) < LINE / 2:
            return True
    return False


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return CLEAR
    margin = 20  # white paper around the grid
    if not (LEFT - margin <= x <= RIGHT + margin and TOP - margin <= y <= BOTTOM + margin):
        return BACKGROUND
    half = LINE / 2
    if not (LEFT - half <= x <= RIGHT + half and TOP - half <= y <= BOTTOM + half):
        return SHEET
    if on_grid_line(x, y):
        return GRID
    return HEADER if y < TOP + (BOTTOM - TOP) / ROWS else SHEET


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter type: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(png())
