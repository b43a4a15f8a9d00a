/*
 * Builds the shell text for the remote steps: a prelude with helpers, then a body that uses them.
 * The state on the host is the project folder, where .env holds the current tag, previous tag,
 * data folder and port, and compose.yaml takes its values from there. Switching version therefore
 * means rewriting .env and running compose up. Results come back as key=value lines on standard
 * output.
 */
#include "deploy_scripts.h"

#include <string>

#include "ssh_runner.h"

namespace tovel::deploy {

namespace {

// Placeholders ({DIR}, {NEW}, ...) are filled with shell_quote'd values only.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // One pass: a filled value is never searched for further placeholders.
  std::string out;
  // In "DIR={DIR}" the text is copied up to index 4, where the key matches; the value is appended
  // and i skips the key's 5 characters. The closing brace is part of a key, so "{C}" doesn't match
  // "{COMPOSE}".
  for (std::size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& [key, value] : values) {
      if (text.substr(i, key.size()) == key) {
        out += value;
        i += key.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

// Exit 90 means docker can't be used and 91 that the project files are absent, which sets both
// apart from an ordinary 1. "${D%docker}docker-compose" keeps the sudo prefix: "sudo -n docker"
// becomes "sudo -n docker-compose". write_env fills a temporary file and renames it, so .env isn't
// seen half written; the shell's own variables keep the values that need_project loaded.
constexpr std::string_view kPrelude = R"SH(set -eu
PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:$PATH
DIR={DIR}
if docker info >/dev/null 2>&1; then D="docker"
elif sudo -n docker info >/dev/null 2>&1; then D="sudo -n docker"
else echo "This SSH user can't run docker." >&2; exit 90; fi
if $D compose version >/dev/null 2>&1; then C="$D compose"
elif command -v docker-compose >/dev/null 2>&1; then C="${D%docker}docker-compose"
else C=""; fi
compose() {
  [ -n "$C" ] || { echo "Docker Compose is not installed on this host." >&2; exit 1; }
  $C -p tovel-server -f "$DIR/compose.yaml" --env-file "$DIR/.env" "$@"
}
need_project() {
  [ -f "$DIR/compose.yaml" ] && [ -f "$DIR/.env" ] || { echo "No Tovel project in $DIR yet." >&2; exit 91; }
  . "$DIR/.env"
}
write_env() { # tag prev data port
  printf 'TOVEL_SERVER_TAG=%s\nTOVEL_SERVER_PREV_TAG=%s\nTOVEL_SERVER_DATA=%s\nTOVEL_SERVER_PORT=%s\n' "$1" "$2" "$3" "$4" > "$DIR/.env.tmp"
  mv "$DIR/.env.tmp" "$DIR/.env"
}
in_data() { # script [args]: run as root with /data + /backups mounted
  s=$1; shift
  $D run --rm --user 0 --entrypoint sh -v "$TOVEL_SERVER_DATA:/data" -v "$DIR/backups:/backups"     "tovel-server:$TOVEL_SERVER_TAG" -c "$s" sh "$@"
}
)SH";

// Doesn't call need_project, since a host without a project is a normal answer here. In that case
// it lists containers on a tovel-server image as "legacy=name|image". running= stays empty when
// the container is stopped or absent.
constexpr std::string_view kStatus = R"SH(echo "compose=$([ -n "$C" ] && echo yes || echo no)"
if [ -f "$DIR/compose.yaml" ] && [ -f "$DIR/.env" ]; then
  . "$DIR/.env"
  echo "project=yes"
  echo "tag=$TOVEL_SERVER_TAG"
  echo "prev=${TOVEL_SERVER_PREV_TAG:-}"
else
  echo "project=no"
  $D ps -a --format '{{.Names}}|{{.Image}}' | while IFS='|' read -r n i; do
    case "$i" in tovel-server:*) echo "legacy=$n|$i" ;; esac
  done
fi
echo "running=$($D inspect -f '{{if .State.Running}}{{.Config.Image}}{{end}}' tovel-server 2>/dev/null || true)"
echo "images=$($D images tovel-server --format '{{.Tag}}' | tr '\n' ' ')"
echo "backups=$(ls -1 "$DIR/backups" 2>/dev/null | tr '\n' ' ')"
)SH";

// The new image is checked before the stop, so a missing one costs no downtime. The databases are
// copied while the server is down, into a folder named by time and old tag. in_data still runs on
// the old image, as TOVEL_SERVER_TAG in the shell is unchanged. backup= and prev= are printed
// before compose up, so the output holds them even if the start fails.
constexpr std::string_view kUpdate = R"SH(need_project
NEW={NEW}
$D image inspect "tovel-server:$NEW" >/dev/null 2>&1 || { echo "Image tovel-server:$NEW is not on the host." >&2; exit 1; }
OLD=$TOVEL_SERVER_TAG
NAME="$(date +%Y%m%d-%H%M%S)-$OLD"
compose stop
mkdir -p "$DIR/backups"
in_data 'mkdir -p "/backups/$1" && for f in /data/tovel-server.db* /data/tovel-server-*.db*; do [ -e "$f" ] && cp -p "$f" "/backups/$1/"; done; true' "$NAME"
B="$DIR/backups/$NAME"
write_env "$NEW" "$OLD" "$TOVEL_SERVER_DATA" "$TOVEL_SERVER_PORT"
echo "backup=$B"
echo "prev=$OLD"
compose up -d
)SH";

// Names begin with the time, so a reverse sort puts the newest first and tail -n +11 passes on
// what follows the tenth: of 12 backups, the oldest 2 go.
constexpr std::string_view kPrune = R"SH(need_project
in_data 'ls -1 /backups | sort -r | tail -n +11 | while read -r b; do rm -rf "/backups/$b"; done'
)SH";

constexpr std::string_view kRestore = R"SH(need_project
B={BACKUP}
PREV={PREV}
FAILED=$TOVEL_SERVER_TAG
compose stop
in_data 'B="/backups/$1"; mkdir -p "$B/failed-$2" && for f in /data/tovel-server.db* /data/tovel-server-*.db*; do [ -e "$f" ] && mv "$f" "$B/failed-$2/"; done; for f in "$B"/*.db*; do [ -e "$f" ] && cp -p "$f" /data/; done; true' "${B##*/}" "$FAILED"
write_env "$PREV" "$FAILED" "$TOVEL_SERVER_DATA" "$TOVEL_SERVER_PORT"
compose up -d
)SH";

// Swaps the two tags and leaves the databases alone: 1.5 with previous 1.4 becomes 1.4 with
// previous 1.5, so a second rollback returns to 1.5.
constexpr std::string_view kRollback = R"SH(need_project
PREV=${TOVEL_SERVER_PREV_TAG:-}
[ -n "$PREV" ] || { echo "There is no previous version to go back to." >&2; exit 1; }
write_env "$PREV" "$TOVEL_SERVER_TAG" "$TOVEL_SERVER_DATA" "$TOVEL_SERVER_PORT"
compose up -d
echo "tag=$PREV"
)SH";

// The environment files are written under umask 077, since a container's
// settings often hold secrets. A data folder with blanks or shell characters
// is refused: ".env" is sourced as shell by every later script.
constexpr std::string_view kAdopt = R"SH(OLD={C}
[ ! -f "$DIR/compose.yaml" ] || { echo "$DIR already holds a Tovel project." >&2; exit 1; }
IMG=$($D inspect -f '{{.Config.Image}}' "$OLD")
TAG=${IMG#*:}
DATA=$($D inspect -f '{{range .Mounts}}{{if eq .Destination "/data"}}{{.Source}}{{end}}{{end}}' "$OLD")
PORT=$($D inspect -f '{{range $p, $b := .HostConfig.PortBindings}}{{if eq $p "8787/tcp"}}{{(index $b 0).HostPort}}{{end}}{{end}}' "$OLD")
[ -n "$DATA" ] || { echo "$OLD has no /data folder mounted." >&2; exit 1; }
case "$DATA" in *[!A-Za-z0-9/._-]*) echo "$OLD mounts /data from a folder whose name holds blanks or shell characters; move it to a plain path first." >&2; exit 1 ;; esac
[ -n "$PORT" ] || PORT=8787
mkdir -p "$DIR/backups"
umask 077
$D inspect -f '{{range .Config.Env}}{{println .}}{{end}}' "$IMG" | sort > "$DIR/.image.env"
$D inspect -f '{{range .Config.Env}}{{println .}}{{end}}' "$OLD" | sort > "$DIR/.container.env"
grep -vxF -f "$DIR/.image.env" "$DIR/.container.env" | grep . > "$DIR/server.env" || true
rm -f "$DIR/.image.env" "$DIR/.container.env"
umask 022
cat > "$DIR/compose.yaml" <<'TOVEL_COMPOSE'
{COMPOSE}
TOVEL_COMPOSE
write_env "$TAG" "" "$DATA" "$PORT"
$D stop "$OLD" >/dev/null
$D rename "$OLD" "$OLD-pre-tovel"
if ! compose up -d; then
  echo "The managed container didn't start - restoring $OLD." >&2
  compose down || true
  $D rename "$OLD-pre-tovel" "$OLD"; $D start "$OLD" >/dev/null
  rm -f "$DIR/compose.yaml" "$DIR/.env" "$DIR/server.env"
  exit 1
fi
echo "tag=$TAG"
)SH";

// The ${...} names reach the host unexpanded, as the heredoc delimiter in kAdopt is quoted, and
// compose fills them from .env.
constexpr std::string_view kCompose = R"SH(# Managed by Tovel (Studio Admin > Server Update). Edit .env / server.env, not this file.
services:
  tovel-server:
    image: tovel-server:${TOVEL_SERVER_TAG}
    container_name: tovel-server
    restart: unless-stopped
    ports:
      - "${TOVEL_SERVER_PORT}:8787"
    volumes:
      - "${TOVEL_SERVER_DATA}:/data"
    env_file:
      - server.env
)SH";

constexpr std::string_view kAdoptRestore = R"SH(compose down || true
$D rename {PRE} {C}
$D start {C} >/dev/null
rm -f "$DIR/compose.yaml" "$DIR/.env" "$DIR/server.env"
)SH";

}  // namespace

std::string script_prelude(std::string_view project_dir) {
  return fill(kPrelude, {{"{DIR}", shell_quote(project_dir)}});
}

std::string status_script(std::string_view dir) { return script_prelude(dir) + std::string(kStatus); }

std::string update_script(std::string_view dir, std::string_view new_tag) {
  return script_prelude(dir) + fill(kUpdate, {{"{NEW}", shell_quote(new_tag)}});
}

std::string prune_script(std::string_view dir) { return script_prelude(dir) + std::string(kPrune); }

std::string restore_script(std::string_view dir, std::string_view backup, std::string_view prev) {
  return script_prelude(dir) + fill(kRestore, {{"{BACKUP}", shell_quote(backup)}, {"{PREV}", shell_quote(prev)}});
}

std::string rollback_script(std::string_view dir) { return script_prelude(dir) + std::string(kRollback); }

// The old container is stopped and renamed, not removed, so it can be started again if the managed
// one fails. The stop frees its port and the rename its name for the new container.
std::string adopt_script(std::string_view dir, std::string_view container) {
  std::string compose(kCompose);
  compose.pop_back();  // the heredoc line break follows in the script itself
  return script_prelude(dir) + fill(kAdopt, {{"{C}", shell_quote(container)}, {"{COMPOSE}", compose}});
}

std::string adopt_restore_script(std::string_view dir, std::string_view container) {
  return script_prelude(dir) + fill(kAdoptRestore, {{"{PRE}", shell_quote(std::string(container) + "-pre-tovel")},
                                                    {"{C}", shell_quote(container)}});
}

// Removes the container that adopt_script set aside, after which adopt_restore_script has nothing
// to go back to.
std::string adopt_cleanup_script(std::string_view dir, std::string_view container) {
  return script_prelude(dir) + "$D rm " + shell_quote(std::string(container) + "-pre-tovel") + " >/dev/null\n";
}

}  // namespace tovel::deploy
