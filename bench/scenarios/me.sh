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
  for ((round = 1; round <= bench_rounds; round++)); do
    measured_wrk "$report" "account overview" postgres_cpu_ticks all -t1 -c64 --latency \
      -d"${bench_seconds}s" --timeout 5s -H "Cookie: qora_session=$bench_token" \
      "http://127.0.0.1:$qora_port/v1/me"
    record me/rps "$(wrk_requests_per_second "$report")"
    record me/pg_cpu_us "$wrk_cpu_us"
  done
  stop_qora
  add_row "6 GET /v1/me, 64 conns" "requests/s vs store ceiling" \
    "$(median me/rps)" "$(median store/ceiling)" "≥ 0.8×" "ratio>=0.8"
  add_row "6 GET /v1/me, 64 conns" "PostgreSQL CPU µs: per request vs per pgbench transaction" \
    "$(median me/pg_cpu_us)" "$(median store/pgbench_pg_cpu_us)" "≤ 0.6×" "ratio<=0.6"
}
