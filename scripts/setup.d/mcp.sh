#!/usr/bin/env bash
# The MCP server the chip tool tests talk to, from its lock file only.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
peer="$root/tests/caps_tools/mcp-peer"
[ -f "$peer/package-lock.json" ] || exit 0
if [ ! -d "$peer/node_modules" ] || [ "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ]; then
  (cd "$peer" && npm ci --no-audit --no-fund)
fi
