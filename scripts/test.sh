#!/usr/bin/env bash
# Builds qora-api with its tests and runs ctest against a PostgreSQL and a Redis of its
# own, which are stopped and deleted afterwards, whatever the outcome. Arguments go to
# ctest (scripts/test.sh -L unit).
#
# QORA_TEST_BUILDS names the builds to test, one after the other, by their CMakePresets.json
# names: release (the default), asan (AddressSanitizer and UndefinedBehaviorSanitizer), tsan
# (ThreadSanitizer). The release build goes to QORA_BUILD_DIR (build/), the others to that
# folder with "-<name>" added (build-asan/). A failing suite fails the command, after the
# remaining ones have run.
#
# The tests get QORA_TEST_DATABASE_URL, QORA_TEST_REDIS_ADDR, QORA_TEST_REDIS_PASSWORD and
# QORA_TEST_SERVICES, a command that takes 'stop|start postgres|redis' for these servers.
set -euo pipefail
shopt -s inherit_errexit

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo_dir
readonly release_dir=${QORA_BUILD_DIR:-$repo_dir/build}
read -ra builds <<<"${QORA_TEST_BUILDS:-release}"
readonly builds
readonly services=$repo_dir/scripts/services.sh

build_dir() {
  if [[ "$1" == release ]]; then
    echo "$release_dir"
  else
    echo "$release_dir-$1"
  fi
}

"$repo_dir/scripts/install-deps.sh"
for build in "${builds[@]}"; do
  (cd "$repo_dir" && cmake --preset "$build" -B "$(build_dir "$build")")
  cmake --build "$(build_dir "$build")"
done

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
run_suite() {
  set -m
  ctest --test-dir "$1" --output-on-failure --no-tests=error "${@:2}" </dev/null &
  ctest_pid=$!
  set +m
  local status=0
  wait "$ctest_pid" || status=$?
  ctest_pid=
  return "$status"
}

first_failure=0
for build in "${builds[@]}"; do
  echo "test.sh: $build suite" >&2
  status=0
  run_suite "$(build_dir "$build")" "$@" || status=$?
  if ((status != 0 && first_failure == 0)); then
    first_failure=$status
  fi
done
exit "$first_failure"
