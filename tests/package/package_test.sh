#!/usr/bin/env bash
# The Debian package as an operator gets it: built by scripts/package.sh, checked by lintian,
# unpacked into a throwaway root, its binary run on the test PostgreSQL and Redis with the
# installed environment file filled in (and again with the passwords as credential files),
# and its unit checked by systemd-analyze.
#
# Arguments: the source folder, the folder for the package, the version it must carry.
set -euo pipefail

readonly source_dir=$1 package_dir=$2 version=$3
for name in QORA_TEST_DATABASE_URL QORA_TEST_REDIS_ADDR; do
  if [[ -z "${!name:-}" ]]; then
    echo "FAIL: $name is not set: run the tests through scripts/test.sh" >&2
    exit 1
  fi
done

scratch=$(mktemp -d /tmp/qora-package-test.XXXXXX)
readonly scratch root=$scratch/root
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

die() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=SCRIPTDIR/../../scripts/lib/local_servers.sh
source "$source_dir/scripts/lib/local_servers.sh"

deb=$(QORA_PACKAGE_DIR=$package_dir "$source_dir/scripts/package.sh")
[[ "$(basename "$deb")" == "qora-api_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package named $(basename "$deb")"

# lintian: no error and no warning (an override carries its reason).
lintian_output=$(lintian --fail-on error,warning "$deb" 2>/dev/null) ||
  fail "lintian: $lintian_output"
if grep -E '^[EW]: ' <<<"$lintian_output"; then
  fail "lintian reports errors or warnings"
fi

# What dpkg installs, and how.
dpkg-deb -e "$deb" "$scratch/control"
dpkg -x "$deb" "$root"
grep -qx /etc/qora-api/env "$scratch/control/conffiles" || fail "/etc/qora-api/env is no conffile"
[[ "$(stat -c %a "$root/etc/qora-api/env")" == 600 ]] || fail "/etc/qora-api/env is not mode 0600"
if grep -Eq 'deb-systemd-invoke (start|restart)|systemctl .*start' "$scratch/control/postinst"; then
  fail "postinst starts the service"
fi
dpkg-deb -f "$deb" Depends | grep -q "libpq5" || fail "no dependency on libpq5"
if dpkg-deb -f "$deb" Depends | grep -q -- '-dev'; then
  fail "depends on a development package"
fi
for file in usr/bin/qora-api lib/systemd/system/qora-api.service usr/share/man/man8/qora-api.8.gz \
  usr/share/doc/qora-api/configuration.md usr/share/doc/qora-api/production.md \
  usr/share/doc/qora-api/examples/credentials.conf usr/share/doc/qora-api/examples/schema.sql \
  usr/share/doc/qora-api/examples/prometheus/blackbox.yml; do
  [[ -s "$root/$file" ]] || fail "$file missing or empty"
done
readonly binary=$root/usr/bin/qora-api
[[ "$("$binary" --version)" == "qora-api $version" ]] || fail "--version: $("$binary" --version)"

# Sets `name=value` in an environment file, uncommenting the shipped line; a setting the file
# does not mention is refused, so that the shipped file keeps naming what an operator sets.
fill() {
  local -r file=$1 name=$2 value=$3
  grep -q "^#\?$name=" "$file" || { fail "the environment file does not mention $name"; return; }
  python3 - "$file" "$name" "$value" <<'PY'
import re, sys
path, name, value = sys.argv[1:]
text = open(path).read()
text = re.sub(r"^#?" + re.escape(name) + r"=.*$", lambda _: name + "=" + value, text,
              count=1, flags=re.M)
open(path, "w").write(text)
PY
}

# Runs the installed binary with an environment file as systemd reads it, until /readyz says
# yes; then stops it with SIGTERM. `$1` names the file, `$2` the run.
serve_with() {
  local -r file=$1 run=$2 http_port=$3
  local -a settings=()
  while IFS= read -r line; do
    [[ "$line" =~ ^[A-Z_]+= ]] && settings+=("$line")
  done <"$file"
  env -i "${settings[@]}" "$binary" >"$scratch/$run.log" 2>&1 &
  server_pid=$!
  local ready=
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$http_port/readyz"; then
      ready=yes
      break
    fi
    sleep 0.1
  done
  [[ -n "$ready" ]] || fail "$run: /readyz never answered 200: $(cat "$scratch/$run.log")"
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [[ $status == 0 ]] || fail "$run: exit status $status after SIGTERM"
  if grep -q '"level":"ERROR"' "$scratch/$run.log"; then
    fail "$run: error records: $(cat "$scratch/$run.log")"
  fi
}

# As the environment file says: every setting in it.
env_file=$scratch/env
cp "$root/etc/qora-api/env" "$env_file"
http_port=$(unused_port)
fill "$env_file" QORA_HTTP_ADDR "127.0.0.1:$http_port"
fill "$env_file" QORA_METRICS_ADDR "127.0.0.1:$(unused_port "$http_port")"
fill "$env_file" QORA_DATABASE_URL "$QORA_TEST_DATABASE_URL"
fill "$env_file" QORA_REDIS_ADDR "$QORA_TEST_REDIS_ADDR"
fill "$env_file" QORA_REDIS_PASSWORD "${QORA_TEST_REDIS_PASSWORD:-}"
fill "$env_file" QORA_ACCESS_LOG on
serve_with "$env_file" environment-file "$http_port"

# As the credentials drop-in says: the passwords in files, named by its Environment= lines.
credentials=$scratch/credentials
mkdir -m 0700 "$credentials"
printf '%s\n' "$QORA_TEST_DATABASE_URL" >"$credentials/database-url"
printf '%s\n' "${QORA_TEST_REDIS_PASSWORD:-}" >"$credentials/redis-password"
sed -i -E '/^QORA_(DATABASE_URL|REDIS_PASSWORD)=/d' "$env_file"
while IFS= read -r line; do
  echo "${line/\%d/$credentials}" >>"$env_file"
done < <(sed -n 's/^Environment=//p' "$root/usr/share/doc/qora-api/examples/credentials.conf")
grep -q "^QORA_REDIS_PASSWORD_FILE=$credentials/redis-password$" "$env_file" ||
  fail "the drop-in does not name the Redis password file"
serve_with "$env_file" credentials "$http_port"

# The unit as installed; only ExecStart points into the throwaway root, where the binary is.
unit_dir=$scratch/units
mkdir "$unit_dir"
sed "s|^ExecStart=/usr/bin/qora-api|ExecStart=$binary|" \
  "$root/lib/systemd/system/qora-api.service" >"$unit_dir/qora-api.service"
# The man page named by Documentation= is looked up in the throwaway root.
if ! verified=$(MANPATH=$root/usr/share/man \
  systemd-analyze verify "$unit_dir/qora-api.service" 2>&1) || [[ -n "$verified" ]]; then
  fail "systemd-analyze verify: $verified"
fi
rating=$(systemd-analyze security --offline=yes --root="$root" qora-api.service 2>&1 |
  sed -n 's/.*Overall exposure level for qora-api.service: \([0-9.]*\) \(.*\)/\1 \2/p')
echo "systemd-analyze security: $rating"
if ! awk -v r="${rating%% *}" 'BEGIN { exit !(r != "" && r <= 2.0) }' ||
  [[ "$rating" != *OK* ]]; then
  fail "security rating '$rating', not 2.0 or lower (OK)"
fi

if ((failures > 0)); then
  exit 1
fi
echo "package $deb: all checks passed"
