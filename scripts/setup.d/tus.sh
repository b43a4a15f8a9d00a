#!/usr/bin/env bash
# The tus server the cloud upload tests talk to, from its lock file only.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
peer="$root/tests/cloud/tus-peer"
[ -f "$peer/package-lock.json" ] || exit 0
if [ ! -d "$peer/node_modules" ] || [ "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ]; then
  (cd "$peer" && npm ci --no-audit --no-fund)
fi
