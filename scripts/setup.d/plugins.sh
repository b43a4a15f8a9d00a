#!/usr/bin/env bash
# V8 for the plug-in engine, from Debian's libnode (node 18, V8 10.2).
#
# libnode108 conflicts with the Node 20 that the web build uses, so it is not
# installed: its packages are downloaded and unpacked into build-deps/libnode
# inside the repository (ignored by git), where the build finds headers and
# library.
# Idempotent: a stamp file names the unpacked versions.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
prefix="$root/build-deps/libnode"

if [ -f /usr/include/node/v8.h ] && [ -e /usr/lib/x86_64-linux-gnu/libnode.so ]; then
  exit 0  # libnode-dev is installed system-wide; the build uses it
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
candidate() { apt-cache policy libnode108 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
v="$(candidate)"
if [ -z "$v" ] || [ "$v" = "(none)" ]; then
  "${sudo_cmd[@]}" apt-get update -qq
  v="$(candidate)"
fi
if [ -z "$v" ] || [ "$v" = "(none)" ]; then
  echo "plugins setup: no candidate for libnode108 (run apt-get update)" >&2
  exit 1
fi
want="libnode108=$v libnode-dev=$v"
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$want" ] && [ -f "$prefix/root/usr/include/node/v8.h" ]; then
  exit 0
fi

echo "plugins setup: unpacking $want into $prefix"
rm -rf "$prefix"
mkdir -p "$prefix/debs" "$prefix/root"
(
  cd "$prefix/debs"
  # apt-get download writes as the _apt user when it can; a folder it may not
  # write to only gives a warning.
  for pv in $want; do apt-get download -qq "$pv" 2>&1 | grep -v 'unsandboxed as root' >&2 || true; done
  ls ./*.deb >/dev/null
)
for deb in "$prefix"/debs/*.deb; do dpkg-deb -x "$deb" "$prefix/root"; done
# The development package's libnode.so link is relative; check that it resolves.
test -e "$prefix/root/usr/lib/x86_64-linux-gnu/libnode.so"
echo "$want" >"$prefix/.stamp"
