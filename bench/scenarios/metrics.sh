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
    catalogue_cpu_run metrics/on "$metrics_connections" "$on_port" "$on_pid"
    catalogue_cpu_run metrics/off "$metrics_connections" "$off_port" "$off_pid"
  done
  stop_pid "$scraper_pid"
  stop_pid "$on_pid"
  stop_pid "$off_pid"

  add_row "7 catalogue with metrics, $metrics_connections conns" "server CPU µs/request" \
    "$(median metrics/on/cpu)" "$(median metrics/off/cpu)" "≤ 1.03×" "ratio<=1.03"
}
