#!/usr/bin/env python3
"""Writes the bundle's manifest.json from manifest.template.json beside this script: the
version from the build, and the platforms whose binary the bundle holds. The Linux binary is the
entry point; with --windows the bundle also holds server/tabulon.exe, started on win32 through a
platform override. Usage: make_manifest.py --version V [--windows] OUT.json"""
import argparse
import json
import os

parser = argparse.ArgumentParser()
parser.add_argument("--version", required=True)
parser.add_argument("--windows", action="store_true", help="the bundle holds tabulon.exe")
parser.add_argument("out")
args = parser.parse_args()

template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manifest.template.json")
with open(template, encoding="utf-8") as f:
    manifest = json.load(f)

manifest["version"] = args.version
platforms = ["linux"]
if args.windows:
    platforms.append("win32")
    manifest["server"]["mcp_config"]["platform_overrides"] = {
        "win32": {"command": "${__dirname}/server/tabulon.exe"}
    }
manifest["compatibility"]["platforms"] = platforms

with open(args.out, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
