#!/usr/bin/env bash
# The real-home check: what other programs write into a home is no alarm,
# what is named for this program is, and a checkout cloned as ~/tovel (with
# its build tree) is left out when skipped.
set -uo pipefail
snap="$1"
failed=0
home="$(mktemp -d "${TMPDIR:-/tmp}/tovel-snapshot-test-XXXXXX")"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.cache" "$home/.config/autostart" "$home/.local/share/Tovel" "$home/tovel/build"
echo old >"$home/.local/share/Tovel/settings.json"
touch -d '2020-01-01' "$home/.local/share/Tovel/settings.json"

# case: what it does to the home; expected: quiet (nothing reported) or loud.
cases=(
  "quiet|mkdir -p .cache/at-spi .cache/dconf && echo x >.cache/dconf/user"
  "quiet|mkdir -p .cache/mesa_shader_cache && echo x >.cache/mesa_shader_cache/index"
  "quiet|mkdir -p .local/share/keyrings && echo x >.local/share/keyrings/login.keyring"
  "quiet|echo x >tovel/build/test-logs && mkdir -p tovel/src && echo y >tovel/src/new.cpp"
  "loud|mkdir -p .cache/com.tovel.test && echo x >.cache/com.tovel.test/WebKitCache"
  "loud|echo '[Desktop Entry]' >.config/autostart/Tovel.desktop"
  "loud|echo new >.local/share/Tovel/settings.json"
  "loud|echo x >.local/share/Tovel/records.json"
  "loud|mkdir -p .local/state/TOVEL"
)
for c in "${cases[@]}"; do
  want="${c%%|*}"
  act="${c#*|}"
  "$snap" --skip "$home/tovel" --skip "$home/tovel/build" "$home" >"$home.before"
  (cd "$home" && eval "$act")
  "$snap" --skip "$home/tovel" --skip "$home/tovel/build" "$home" >"$home.after"
  if report="$("$snap" --diff "$home.before" "$home.after")"; then got=quiet; else got=loud; fi
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$act' was $got, expected $want: $report" >&2
    failed=1
  fi
done
rm -f "$home.before" "$home.after"
exit "$failed"
