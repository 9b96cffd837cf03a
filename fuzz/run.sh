#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14, AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs each for a bounded time on a temporary working corpus seeded from fuzz/corpus/.
# Fails on any crash, leak, sanitizer report or timeout; prints the executions of each target.
#
#   fuzz/run.sh [target...]       all targets when none is named
#
# QORA_FUZZ_SECONDS sets the time per target (60), QORA_FUZZ_BUILD_DIR the build folder
# (build-fuzz/). Inputs that fail are kept under <build folder>/fuzz-findings/<target>/.
set -euo pipefail
shopt -s inherit_errexit

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo_dir
readonly build_dir=${QORA_FUZZ_BUILD_DIR:-$repo_dir/build-fuzz}
readonly seconds=${QORA_FUZZ_SECONDS:-60}
readonly findings_dir=$build_dir/fuzz-findings

# The largest input each target is given: a request stream of a few dozen requests (each login
# or registration may hash for a while), a handful of cookie lines, an address, a credential
# body a little past the 16 KiB cap, the variables.
declare -rA max_len=(
  [http_request_fuzzer]=8192
  [session_cookie_fuzzer]=4096
  [email_fuzzer]=512
  [credential_body_fuzzer]=16400
  [config_fuzzer]=2048
)
# The server frees a connection only after its client has seen it close, so allocations and
# frees never balance within one input of the request target, and checking for leaks after
# every input would mostly re-run inputs for nothing. Its leaks are checked at exit.
declare -rA leaks_per_input=([http_request_fuzzer]=0)
readonly all_targets=(http_request_fuzzer session_cookie_fuzzer email_fuzzer
  credential_body_fuzzer config_fuzzer)

if [[ ! "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz/run.sh: QORA_FUZZ_SECONDS must be a positive whole number" >&2
  exit 2
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${all_targets[@]}")
fi
for target in "${targets[@]}"; do
  if [[ -z "${max_len[$target]:-}" ]]; then
    echo "fuzz/run.sh: unknown target $target (one of: ${all_targets[*]})" >&2
    exit 2
  fi
done

"$repo_dir/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQORA_FUZZ=ON -DQORA_BUILD_TESTS=OFF "${launcher[@]}"
cmake --build "$build_dir" --target "${targets[@]}"

work_dir=$(mktemp -d /tmp/qora-fuzz.XXXXXX)
readonly work_dir
trap 'rm -rf -- "$work_dir"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for target in "${targets[@]}"; do
  corpus=$work_dir/$target/corpus
  log=$work_dir/$target/log
  mkdir -p "$corpus" "$findings_dir/$target"
  # The committed seeds are only read: new inputs go to the working copy.
  cp -- "$repo_dir/fuzz/corpus/$target"/* "$corpus"/
  echo "fuzz/run.sh: $target for ${seconds}s" >&2
  status=0
  timeout --kill-after=10 $((seconds + 120)) \
    "$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -detect_leaks="${leaks_per_input[$target]:-1}" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$findings_dir/$target/" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((status != 0)) || grep -qE 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:' "$log"; then
    failed+=("$target")
    tail -n 60 "$log" >&2
    summary+=("$target: FAILED (exit $status), ${runs:-?} executions; inputs in $findings_dir/$target/")
  else
    summary+=("$target: ok, $runs executions in ${seconds}s")
  fi
done

printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz/run.sh: failed: ${failed[*]}" >&2
  exit 1
fi
