#!/usr/bin/env bash
# Builds qora-api with its tests and runs ctest against a PostgreSQL and a Redis of its
# own, which are stopped and deleted afterwards, whatever the outcome. Arguments go to
# ctest (scripts/test.sh -L unit). QORA_BUILD_DIR overrides the build folder (build/).
#
# The tests get QORA_TEST_DATABASE_URL, QORA_TEST_REDIS_ADDR, QORA_TEST_REDIS_PASSWORD and
# QORA_TEST_SERVICES, a command that takes 'stop|start postgres|redis' for these servers.
set -euo pipefail
shopt -s inherit_errexit

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo_dir
readonly build_dir=${QORA_BUILD_DIR:-$repo_dir/build}
readonly services=$repo_dir/scripts/services.sh

"$repo_dir/scripts/install-deps.sh"
cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir"

state_dir=$(mktemp -d /tmp/qora-test.XXXXXX)
readonly state_dir
ctest_pid=

# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  local -r status=$?
  # A second Ctrl-C must not cut the cleanup short.
  trap '' HUP INT TERM
  trap - EXIT
  if [[ -n "$ctest_pid" ]]; then
    # ctest runs in a process group of its own; end it together with its tests.
    kill -TERM -- "-$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  QORA_STATE_DIR=$state_dir "$services" destroy || true
  rm -rf -- "$state_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

readonly wrapper=$state_dir/services
printf '#!/usr/bin/env bash\nexport QORA_STATE_DIR=%q\nexec %q "$@"\n' "$state_dir" "$services" \
  >"$wrapper"
chmod 700 "$wrapper"

"$wrapper" start all
eval "$("$wrapper" env QORA_TEST_)"
export QORA_TEST_SERVICES=$wrapper

# In the background, so that a signal reaches the traps above at once instead of after
# ctest has finished; job control gives ctest its own process group.
set -m
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error "$@" </dev/null &
ctest_pid=$!
set +m
ctest_status=0
wait "$ctest_pid" || ctest_status=$?
ctest_pid=
exit "$ctest_status"
