# shellcheck shell=bash
# pgbench, PostgreSQL's own client, as the baseline of the scenarios that read the store: it
# replays a script of the overview's statements for the bench account. Sourced by bench/run.sh;
# the script and the account come from prepare_store_baselines.

# pgbench's duration includes opening its password-checked connections; this covers it.
readonly pgbench_connect_seconds=5

# run_pgbench KEY CLIENTS THREADS CPUS SCRIPT URL: pgbench on the CPU list CPUS ("all" for
# anywhere) replaying SCRIPT against URL with CLIENTS connections; records its transactions per
# second under KEY and sets pgbench_tps to them and pgbench_report to the report. Dies unless
# every transaction succeeded.
run_pgbench() {
  local -r key=$1 clients=$2 threads=$3 cpus=$4 script=$5 url=$6
  pgbench_report=$work_dir/${key//\//-}.pgbench
  local -a pin=()
  if [[ "$cpus" != all ]]; then
    pin=(taskset -c "$cpus")
  fi
  if ! "${pin[@]}" pgbench -n -M prepared -c "$clients" -j "$threads" \
    -T $((bench_seconds + pgbench_connect_seconds)) -f "$script" -D id="$store_account_id" \
    "$url" >"$pgbench_report" 2>&1; then
    cat "$pgbench_report" >&2
    die "$key: pgbench failed"
  fi
  pgbench_tps=$(awk '$1 == "tps" { print $3 }' "$pgbench_report")
  local failed
  failed=$(awk '/number of failed transactions:/ { print $5 }' "$pgbench_report")
  if [[ -z "$pgbench_tps" || "$failed" != 0 ]]; then
    cat "$pgbench_report" >&2
    die "$key: pgbench had no clean run"
  fi
  record "$key" "$pgbench_tps"
}
