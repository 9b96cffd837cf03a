# shellcheck shell=bash
# Catalogue: wrk against GET /v1/products on qora-api and on nginx giving the same answer.
# Each server runs on the first core, wrk (one thread) on the second. Per round and
# connection count: requests/s, p50, p99, and the server's CPU time per request (user plus
# system time of the server's processes over the wrk run, over the requests wrk completed).
# Each round starts both servers afresh and first measures 1,000 connections arriving at once.

readonly catalogue_connection_counts=(64 1000)
readonly catalogue_first_burst_seconds=3

# catalogue_run SIDE PORT CONNECTIONS TICKS_COMMAND: one wrk run, recorded under SIDE.
catalogue_run() {
  local -r side=$1 port=$2 connections=$3 ticks_command=$4
  local -r report=$work_dir/catalogue-$side-$connections.wrk
  local -r key=catalogue/$connections/$side
  measured_wrk "$report" "catalogue $side $connections connections" "$ticks_command" \
    "$client_cpu" -t1 -c"$connections" -d"${bench_seconds}s" --timeout 5s --latency \
    "http://127.0.0.1:$port/v1/products"
  record "$key/rps" "$(wrk_requests_per_second "$report")"
  record "$key/p50" "$(wrk_percentile_ms "$report" 50)"
  record "$key/p99" "$(wrk_percentile_ms "$report" 99)"
  record "$key/cpu" "$wrk_cpu_us"
}

qora_cpu_ticks() {
  cpu_ticks "$qora_pid"
}

warm_up() {
  taskset -c "$client_cpu" wrk -t1 -c64 -d1s "http://127.0.0.1:$1/v1/products" >/dev/null
}

# start_with_and_without SETTING...: two qora-api processes side by side on the server core, one
# with the settings and one without, both warmed up; sets with_pid, with_port, without_pid and
# without_port.
start_with_and_without() {
  start_qora "$server_cpu" "$@"
  with_pid=$qora_pid with_port=$qora_port
  start_qora "$server_cpu"
  without_pid=$qora_pid without_port=$qora_port
  warm_up "$with_port"
  warm_up "$without_port"
}

# with_and_without_rounds KEY CONNECTIONS: the catalogue's server CPU per request on the two
# processes of start_with_and_without, a run of each per round, recorded under KEY/on/cpu and
# KEY/off/cpu; then stops both.
with_and_without_rounds() {
  local -r key=$1 connections=$2
  local round
  for ((round = 1; round <= bench_rounds; round++)); do
    server_cpu_run "$key/on/cpu" "$connections" "$with_pid" \
      "http://127.0.0.1:$with_port/v1/products"
    server_cpu_run "$key/off/cpu" "$connections" "$without_pid" \
      "http://127.0.0.1:$without_port/v1/products"
  done
  stop_pid "$with_pid"
  stop_pid "$without_pid"
}

# catalogue_first_burst SIDE PORT: 1,000 connections opened at once against a server that has
# served nothing yet, recorded under SIDE.
catalogue_first_burst() {
  local -r side=$1 port=$2
  local -r report=$work_dir/catalogue-$side-first.wrk
  taskset -c "$client_cpu" wrk -t1 -c1000 -d"${catalogue_first_burst_seconds}s" --timeout 5s \
    --latency "http://127.0.0.1:$port/v1/products" >"$report"
  check_wrk_report "$report" "catalogue $side first burst"
  record "catalogue/first/$side/p99" "$(wrk_percentile_ms "$report" 99)"
}

scenario_catalogue() {
  note "catalogue: qora-api and nginx, ${bench_rounds} rounds"
  local -r nginx_port=$(unused_port)
  write_nginx_config "$nginx_port" "$work_dir/products.body" "$work_dir/products.headers"

  local round connections
  for ((round = 1; round <= bench_rounds; round++)); do
    # Fresh servers each round, so that every round has a first burst.
    start_qora "$server_cpu"
    start_nginx "$nginx_port" "$server_cpu"
    catalogue_first_burst qora "$qora_port"
    catalogue_first_burst nginx "$nginx_port"
    warm_up "$qora_port"
    warm_up "$nginx_port"
    for connections in "${catalogue_connection_counts[@]}"; do
      catalogue_run qora "$qora_port" "$connections" qora_cpu_ticks
      catalogue_run nginx "$nginx_port" "$connections" nginx_cpu_ticks
    done
    stop_nginx
    stop_qora
  done

  add_row "1 catalogue, first 1000 conns" "p99 latency (ms), first ${catalogue_first_burst_seconds} s" \
    "$(median catalogue/first/qora/p99)" "$(median catalogue/first/nginx/p99)" "≤ 1.0×" "ratio<=1.0"
  local scenario
  for connections in "${catalogue_connection_counts[@]}"; do
    scenario="1 catalogue, $connections conns"
    add_nginx_row "$scenario" "requests/s" "catalogue/$connections" rps "—"
    add_nginx_row "$scenario" "p50 latency (ms)" "catalogue/$connections" p50 "—"
    add_nginx_row "$scenario" "p99 latency (ms)" "catalogue/$connections" p99 \
      "≤ 1.0×" "ratio<=1.0"
    add_nginx_row "$scenario" "server CPU µs/request" "catalogue/$connections" cpu \
      "≤ 1.0×" "ratio<=1.0"
  done
}
