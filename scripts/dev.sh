#!/usr/bin/env bash
# Builds qora-api and runs it in the foreground against the local development PostgreSQL
# and Redis (started when needed), with the account page of web/ served on
# http://localhost:3000 beside it. Ctrl-C stops the server and the page; the databases keep
# running until 'scripts/services.sh stop'. QORA_BUILD_DIR overrides the build folder (build/).
set -euo pipefail
shopt -s inherit_errexit

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo_dir
readonly build_dir=${QORA_BUILD_DIR:-$repo_dir/build}
readonly services=$repo_dir/scripts/services.sh
# The page's origin is the default public URL and CORS origin of the server.
readonly web_port=3000

"$repo_dir/scripts/install-deps.sh"
cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
# Only the server: the tests are built by scripts/test.sh.
cmake --build "$build_dir" --target qora-api

"$services" start all
eval "$("$services" env)"
export QORA_ENV=development
export QORA_HTTP_ADDR=${QORA_HTTP_ADDR:-:8080}

web_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null
}

if web_answers; then
  echo "dev.sh: port $web_port is in use; stop what serves it first" >&2
  exit 1
fi
# Python's file server logs every request on stderr: keep the terminal for the API's log.
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$repo_dir/web" \
  >/dev/null 2>&1 &
web_pid=$!
# shellcheck disable=SC2317  # reached through the EXIT trap
stop_web() {
  kill "$web_pid" 2>/dev/null || true
  wait "$web_pid" 2>/dev/null || true
}
trap stop_web EXIT
until web_answers; do
  if ! kill -0 "$web_pid" 2>/dev/null; then
    echo "dev.sh: the page server on port $web_port did not start" >&2
    exit 1
  fi
  sleep 0.1
done

api_port=${QORA_HTTP_ADDR##*:}
echo "dev.sh: account page http://localhost:$web_port (API base URL in web/config.js)" >&2
echo "dev.sh: API http://localhost:$api_port" >&2
# In the background with the stop passed on, so that ending this script by its PID ends the
# API as well instead of leaving it on the port.
"$build_dir/qora-api" &
api_pid=$!
# shellcheck disable=SC2317  # reached through the trap
stop_api() {
  kill -TERM "$api_pid" 2>/dev/null || true
}
trap stop_api INT TERM
api_status=0
wait "$api_pid" || api_status=$?
# A signal ends the first wait while the API is still shutting down.
if kill -0 "$api_pid" 2>/dev/null; then
  api_status=0
  wait "$api_pid" || api_status=$?
fi
exit "$api_status"
