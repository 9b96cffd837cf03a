#!/usr/bin/env bash
# Builds qora-api and runs it in the foreground against the local development PostgreSQL
# and Redis (started when needed). Ctrl-C stops the server; the databases keep running
# until 'scripts/services.sh stop'. QORA_BUILD_DIR overrides the build folder (build/).
set -euo pipefail
shopt -s inherit_errexit

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo_dir
readonly build_dir=${QORA_BUILD_DIR:-$repo_dir/build}
readonly services=$repo_dir/scripts/services.sh

"$repo_dir/scripts/install-deps.sh"
cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
# Only the server: the tests are built by scripts/test.sh.
cmake --build "$build_dir" --target qora-api

"$services" start all
eval "$("$services" env)"
export QORA_ENV=development
export QORA_HTTP_ADDR=${QORA_HTTP_ADDR:-:8080}
exec "$build_dir/qora-api"
