#!/usr/bin/env bash
# Runs the bundle tool pinned in bundle/package-lock.json: bundle/mcpb.sh validate|pack|unpack ...
# Installs it with npm ci first, unless node_modules/ already holds what this lockfile pins.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stamp=$here/node_modules/.lockfile.sha256
sum=$(sha256sum <"$here/package-lock.json")
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
  (cd "$here" && npm ci --silent --no-audit --no-fund >/dev/null)
  echo "$sum" >"$stamp"
fi
exec node "$here/node_modules/@anthropic-ai/mcpb/dist/cli/cli.js" "$@"
