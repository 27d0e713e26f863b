#!/usr/bin/env python3
"""Writes the bundle's manifest.json from manifest.template.json beside this script: the
version from the build, and the platforms whose binary the bundle holds. The Linux launcher
(server/tabulon, which starts the binary for the machine's processor) is the entry point; with
--windows the bundle also holds server/tabulon.exe, started on win32 through a platform override,
and with --macos server/tabulon-macos, the universal binary, started on darwin the same way.
Usage: make_manifest.py --version V [--windows] [--macos] OUT.json"""
import argparse
import json
import os

parser = argparse.ArgumentParser()
parser.add_argument("--version", required=True)
parser.add_argument("--windows", action="store_true", help="the bundle holds tabulon.exe")
parser.add_argument("--macos", action="store_true", help="the bundle holds tabulon-macos")
parser.add_argument("out")
args = parser.parse_args()

template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manifest.template.json")
with open(template, encoding="utf-8") as f:
    manifest = json.load(f)

manifest["version"] = args.version
platforms = ["linux"]
overrides = {}
if args.macos:
    platforms.append("darwin")
    overrides["darwin"] = {"command": "${__dirname}/server/tabulon-macos"}
if args.windows:
    platforms.append("win32")
    overrides["win32"] = {"command": "${__dirname}/server/tabulon.exe"}
if overrides:
    manifest["server"]["mcp_config"]["platform_overrides"] = overrides
manifest["compatibility"]["platforms"] = platforms

with open(args.out, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
