#!/usr/bin/env bash
# scripts/run --demo beside a copy of the program already running for the
# same person: the demo's program must hold a lock of its own (its socket in
# a runtime folder of its own) and keep running, not hand its launch over to
# the running copy and end. Its settings point at the demo's stand-in cloud,
# whose cloud company answers the government forms to the person the demo
# names, and its key store on its own session bus is unlocked for the cloud
# session.
set -uo pipefail
root="$1"
build="$2"
app="$build/bin/tovel"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovel-demo-beside-XXXXXX")"
first=""
demo=""
stop() {
  for p in "$demo" "$first"; do
    if [ -n "$p" ]; then kill -TERM -- "-$p" 2>/dev/null || true; fi
  done
  sleep 1
  for p in "$demo" "$first"; do
    if [ -n "$p" ]; then kill -KILL -- "-$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap stop EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/first.log "$work"/demo.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}
[ -x "$app" ] || fail "no program at $app"
[ -n "${XDG_RUNTIME_DIR:-}" ] || fail "no XDG_RUNTIME_DIR to run the first copy in"

# The person's own copy, with a data folder of its own.
TOVEL_DATA_DIR="$work/data" setsid "$app" >"$work/first.log" 2>&1 &
first=$!
for _ in $(seq 600); do
  compgen -G "$XDG_RUNTIME_DIR/*.sock" >/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the first copy ended"
  sleep 0.1
done
compgen -G "$XDG_RUNTIME_DIR/*.sock" >/dev/null || fail "the first copy holds no lock in $XDG_RUNTIME_DIR"

# The demo launch beside it, on the program already built.
TMPDIR="$work" TOVEL_RUN_NO_BUILD=1 TOVEL_BUILD_DIR="$build" setsid "$root/scripts/run" --demo >"$work/demo.log" 2>&1 &
demo=$!
for _ in $(seq 1200); do
  compgen -G "$work/tovel-demo-*/run/*.sock" >/dev/null && break
  kill -0 "$demo" 2>/dev/null || fail "scripts/run --demo ended: its launch went to the running copy"
  sleep 0.1
done
compgen -G "$work/tovel-demo-*/run/*.sock" >/dev/null || fail "the demo's program holds no lock of its own"
sleep 2
kill -0 "$demo" 2>/dev/null || fail "scripts/run --demo ended after starting"
kill -0 "$first" 2>/dev/null || fail "the first copy ended beside the demo"

# The stand-in cloud: the program's settings name it, and its cloud company
# answers the person's forms after a code sign-in.
studio="$(compgen -G "$work/tovel-demo-*/studio" | head -n 1)"
[ -s "$studio/cloud.json" ] || fail "the demo wrote no cloud.json"
node - "$studio" <<'JS' || fail "the demo's cloud company does not answer the forms"
const fs = require("node:fs");
const [studio] = process.argv.slice(2);
const c = JSON.parse(fs.readFileSync(`${studio}/cloud.json`, "utf8"));
const settings = JSON.parse(fs.readFileSync(`${studio}/tovel-data/settings.json`, "utf8"));
const no = (why) => { console.error(why); process.exit(1); };
if (settings.cloudUrl !== c.url || settings.cloudPublishableKey !== c.key) no(`settings.json names ${settings.cloudUrl}, not the stand-in ${c.url}`);
const call = async (path, body, token) => {
  const r = await fetch(`${c.url}${path}`, {
    method: "POST",
    headers: { apikey: c.key, "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
  if (!r.ok) no(`${path} answered ${r.status}: ${await r.text()}`);
  return r.json();
};
(async () => {
  const s = await call("/auth/v1/verify", { email: c.email, token: c.code, type: "email" });
  const rpc = (name, args) => call(`/rest/v1/rpc/${name}`, args, s.access_token);
  const companies = await rpc("my_companies", {});
  if (!companies.some((x) => x.org_id === c.org)) no(`my_companies does not list ${c.org}`);
  const forms = (await rpc("gov_forms_current", {})).map((t) => t.form_id).sort();
  if (forms.join() !== "tt.bir.td1,tt.nis.ni4") no(`published forms: ${forms.join()}`);
  for (const form of forms) {
    const p = await rpc("gov_form_person", { p_org: c.org, p_handle: c.handle, p_form: form });
    if (!p.profile || p.canFill?.profile !== false || p.canFill?.pay !== false) no(`${form}: ${JSON.stringify(p)}`);
  }
  const blank = await fetch(`${c.url}/storage/v1/object/public/gov-forms/tt/tt.nis.ni4.pdf`);
  if (!blank.ok || !(await blank.text()).startsWith("%PDF")) no(`the blank NI 4 answered ${blank.status}`);
})().catch((e) => no(String(e)));
JS

# The demo program's key store: unlocked on its own session bus.
bus=""
demo_env=""
for p in $(pgrep -x tovel); do
  env_of="$(tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null)" || continue
  if grep -qx "XDG_RUNTIME_DIR=$work/tovel-demo-[^/]*/run" <<<"$env_of"; then
    bus="$(sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p' <<<"$env_of")"
    demo_env="$env_of"
    break
  fi
done
[ -n "$bus" ] || fail "no demo program with a session bus of its own"
printf probe | DBUS_SESSION_BUS_ADDRESS="$bus" timeout 20 secret-tool store --label="demo probe" tovel-demo-probe 1 \
  || fail "the demo's key store does not take a secret"
[ "$(DBUS_SESSION_BUS_ADDRESS="$bus" timeout 20 secret-tool lookup tovel-demo-probe 1)" = probe ] || fail "the demo's key store does not give the secret back"

# A sign-out in the demo, in the demo program's own surroundings (its data
# folder, home folders and key store): the wipe takes the demo's data folder
# for Tovel's and refuses none of what it removes.
mapfile -t demo_vars <<<"$demo_env"
wiped="$(printf '%s\n' '{"cmd":"local_data_sign_out_wipe","args":{}}' | env -i "${demo_vars[@]}" timeout 60 "$build/bin/tovel-invoke" 2>"$work/wipe.log")" \
  || fail "the sign-out wipe did not run: $(tail -n 5 "$work/wipe.log")"
node -e '
const a = JSON.parse(process.argv[1]);
if (!a.ok) { console.error(`the sign-out wipe failed: ${process.argv[1]}`); process.exit(1); }
if (a.ok.refused.length) { console.error(`the sign-out wipe refused the demo'"'"'s own folders: ${a.ok.refused.join(", ")}`); process.exit(1); }
' "$(grep -m1 '^{"ok"\|^{"err"' <<<"$wiped")" || fail "the demo's sign-out refuses its data folder"
exit 0
