# shellcheck shell=bash
# Account overview over HTTP: GET /v1/me with a valid session cookie on 64 connections,
# next to the store ceiling of the store scenario (run that one first). Each request is
# one session lookup plus the overview, the sequence that ceiling is for. PostgreSQL's CPU per
# request stands next to its CPU per pgbench transaction of the same three statements, plain.

scenario_me() {
  note "account overview: GET /v1/me, ${bench_rounds} rounds"
  start_qora all
  local -r report=$work_dir/me.wrk
  local round
  local pg_ticks_before
  for ((round = 1; round <= bench_rounds; round++)); do
    pg_ticks_before=$(postgres_cpu_ticks)
    wrk -t1 -c64 -d"${bench_seconds}s" --timeout 5s --latency \
      -H "Cookie: qora_session=$bench_token" "http://127.0.0.1:$qora_port/v1/me" >"$report"
    check_wrk_report "$report" "account overview"
    record me/rps "$(wrk_requests_per_second "$report")"
    record me/pg_cpu_us "$(awk -v t=$(($(postgres_cpu_ticks) - pg_ticks_before)) \
      -v hz="$clock_ticks" -v n="$(wrk_requests "$report")" 'BEGIN { print t / hz * 1e6 / n }')"
  done
  stop_qora
  add_row "6 GET /v1/me, 64 conns" "requests/s vs store ceiling" \
    "$(median me/rps)" "$(median store/ceiling)" "≥ 0.8×" "ratio>=0.8"
  add_row "6 GET /v1/me, 64 conns" "PostgreSQL CPU µs: per request vs per pgbench transaction" \
    "$(median me/pg_cpu_us)" "$(median store/pgbench_pg_cpu_us)" "≤ 0.6×" "ratio<=0.6"
}
