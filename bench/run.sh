#!/usr/bin/env bash
# Benchmarks qora-api next to baselines in one run: builds Release with the load tools, starts
# a PostgreSQL and a Redis of its own, runs every scenario side by side with its baseline and
# prints one markdown table, also kept in bench/results/<UTC time>.md. Everything it starts
# runs on loopback, for a bounded time, and is ended in the EXIT trap.
#
# BENCH_SECONDS (default 10) is the length of each measurement, BENCH_ROUNDS (default 3) the
# number of rounds; the table holds the median of the rounds. QORA_BUILD_DIR overrides the build
# folder (build/). BENCH_SCENARIOS lists the scenarios to run (default: all of catalogue,
# idle_memory, store, login, login_storm, probe, me, metrics, access_log, scaling, round_trips; profile on request). A quick check: BENCH_SECONDS=2 BENCH_ROUNDS=1 bench/run.sh
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
shopt -s inherit_errexit

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly bench_dir
readonly repo_dir=${bench_dir%/*}
readonly build_dir=${QORA_BUILD_DIR:-$repo_dir/build}
readonly bench_seconds=${BENCH_SECONDS:-10}
readonly bench_rounds=${BENCH_ROUNDS:-3}
read -ra bench_scenarios <<<"${BENCH_SCENARIOS:-catalogue idle_memory store login login_storm probe me metrics access_log scaling round_trips}"
readonly bench_scenarios
readonly services=$repo_dir/scripts/services.sh
readonly qora_binary=$build_dir/qora-api
readonly tools_dir=$build_dir/bench
# Servers under test on the first core and clients on the second where a scenario pins them.
readonly server_cpu=0 client_cpu=1
clock_ticks=$(getconf CLK_TCK)
readonly clock_ticks

# shellcheck source=../scripts/lib/local_servers.sh
source "$repo_dir/scripts/lib/local_servers.sh"
# shellcheck source=lib/processes.sh
source "$bench_dir/lib/processes.sh"
# shellcheck source=lib/results.sh
source "$bench_dir/lib/results.sh"
# shellcheck source=lib/wrk.sh
source "$bench_dir/lib/wrk.sh"
# shellcheck source=lib/pgbench.sh
source "$bench_dir/lib/pgbench.sh"
# shellcheck source=lib/qora.sh
source "$bench_dir/lib/qora.sh"
# shellcheck source=lib/nginx.sh
source "$bench_dir/lib/nginx.sh"
# shellcheck source=scenarios/catalogue.sh
source "$bench_dir/scenarios/catalogue.sh"
# shellcheck source=scenarios/idle_memory.sh
source "$bench_dir/scenarios/idle_memory.sh"
# shellcheck source=scenarios/store.sh
source "$bench_dir/scenarios/store.sh"
# shellcheck source=scenarios/login.sh
source "$bench_dir/scenarios/login.sh"
# shellcheck source=scenarios/login_storm.sh
source "$bench_dir/scenarios/login_storm.sh"
# shellcheck source=scenarios/probe.sh
source "$bench_dir/scenarios/probe.sh"
# shellcheck source=scenarios/me.sh
source "$bench_dir/scenarios/me.sh"
# shellcheck source=scenarios/metrics.sh
source "$bench_dir/scenarios/metrics.sh"
# shellcheck source=scenarios/access_log.sh
source "$bench_dir/scenarios/access_log.sh"
# shellcheck source=scenarios/scaling.sh
source "$bench_dir/scenarios/scaling.sh"
# shellcheck source=scenarios/round_trips.sh
source "$bench_dir/scenarios/round_trips.sh"
# shellcheck source=scenarios/profile.sh
source "$bench_dir/scenarios/profile.sh"

[[ "$bench_seconds" =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds"
[[ "$bench_rounds" =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive whole number"
for scenario in "${bench_scenarios[@]}"; do
  declare -F "scenario_$scenario" >/dev/null || die "no scenario named $scenario"
done
(($(nproc --all) >= 2)) || die "needs two cores: one for the servers, one for the clients"

"$repo_dir/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORA_BUILD_BENCH=ON \
  "${launcher[@]}" >/dev/null
# Build messages go to stderr: stdout carries only the results.
cmake --build "$build_dir" --target qora-api qora-idle-connections qora-bcrypt-rate \
  qora-store-bench qora-delay-relay >&2

work_dir=$(mktemp -d /tmp/qora-bench.XXXXXX)
readonly work_dir
# Text that scenarios add to the results file, after the figures.
readonly notes_file=$work_dir/notes.md
touch "$notes_file"

# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  local -r status=$?
  trap '' HUP INT TERM
  trap - EXIT
  stop_all_started
  if [[ " ${bench_scenarios[*]} " == *" profile "* ]]; then
    perf probe -q -d 'probe_libc:malloc' 2>/dev/null || true
  fi
  QORA_STATE_DIR=$work_dir/services "$services" destroy 2>/dev/null || true
  rm -rf -- "$work_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# 10,000 idle connections, and 1,000 busy ones, need as many descriptors on both ends.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > idle_connection_count + 100)) ||
  die "the descriptor limit $(ulimit -n) is too low for $idle_connection_count connections"

QORA_STATE_DIR=$work_dir/services "$services" start all
eval "$(QORA_STATE_DIR=$work_dir/services "$services" env)"
export QORA_DATABASE_URL QORA_REDIS_ADDR QORA_REDIS_PASSWORD

# The account the store and overview scenarios read, with a subscription, and the catalogue
# answer nginx repeats.
start_qora all
register_account overview@bench.example
bench_token=$(session_token overview@bench.example)
readonly bench_token
curl -fsS -D "$work_dir/products.headers" -o "$work_dir/products.body" \
  "http://127.0.0.1:$qora_port/v1/products"
stop_qora
prepare_store_baselines
subscribe_account "$store_account_id"

for scenario in "${bench_scenarios[@]}"; do
  "scenario_$scenario"
done

results_dir=$repo_dir/bench/results
mkdir -p "$results_dir"
results_file=$results_dir/$(date -u +%Y%m%dT%H%M%SZ).md
{
  echo "# qora-api benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "$bench_rounds round(s) of $bench_seconds s, medians; $(nproc --all) cores," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  print_table
} | tee "$results_file"
{
  echo
  echo "Every round (ours and baselines; CPU in µs/request, latency in ms, memory in bytes):"
  echo
  print_samples
  cat "$notes_file"
} >>"$results_file"
note "results written to $results_file"
