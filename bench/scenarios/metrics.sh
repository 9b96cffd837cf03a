# shellcheck shell=bash
# Metrics: the catalogue at 64 connections on two qora-api processes side by side on the first
# core, one with the metrics listener (and so every request recorded, and a scrape each second
# as a Prometheus server would make), one without. Server CPU time per request, as in the
# catalogue scenario.

readonly metrics_connections=64

# Scrapes $1 once a second until killed.
scrape_every_second() {
  while curl -fsS -o /dev/null "http://127.0.0.1:$1/metrics"; do
    sleep 1
  done
}

# metrics_run SIDE PORT PID: one wrk run on SIDE's server, recorded under metrics/SIDE.
metrics_run() {
  local -r side=$1 port=$2 pid=$3
  local -r report=$work_dir/metrics-$side.wrk
  local before after requests
  before=$(cpu_ticks "$pid")
  taskset -c "$client_cpu" wrk -t1 -c"$metrics_connections" -d"${bench_seconds}s" --timeout 5s \
    "http://127.0.0.1:$port/v1/products" >"$report"
  after=$(cpu_ticks "$pid")
  check_wrk_report "$report" "catalogue with metrics $side"
  requests=$(wrk_requests "$report")
  record "metrics/$side/cpu" "$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t / hz * 1e6 / n }')"
}

scenario_metrics() {
  note "metrics: qora-api with and without the metrics listener, ${bench_rounds} rounds"
  local -r metrics_port=$(free_port)
  start_qora "$server_cpu" QORA_METRICS_ADDR="127.0.0.1:$metrics_port"
  local -r on_pid=$qora_pid on_port=$qora_port
  start_qora "$server_cpu"
  local -r off_pid=$qora_pid off_port=$qora_port
  warm_up "$on_port"
  warm_up "$off_port"
  start_background "$work_dir/scraper.log" scrape_every_second "$metrics_port"
  local -r scraper_pid=$started_pid

  local round
  for ((round = 1; round <= bench_rounds; round++)); do
    metrics_run on "$on_port" "$on_pid"
    metrics_run off "$off_port" "$off_pid"
  done
  stop_pid "$scraper_pid"
  stop_pid "$on_pid"
  stop_pid "$off_pid"

  add_row "7 catalogue with metrics, $metrics_connections conns" "server CPU µs/request" \
    "$(median metrics/on/cpu)" "$(median metrics/off/cpu)" "≤ 1.03×" "ratio<=1.03"
}
