#!/usr/bin/env bash
# Runs the MCP SDK client test against a built server. Usage: tests/mcp_client/run.sh <binary>
set -euo pipefail
binary=$(realpath "${1:?usage: run.sh <server binary>}")
cd "$(dirname "$0")"
npm ci --silent --no-audit --no-fund >/dev/null
node client_test.mjs "$binary"
