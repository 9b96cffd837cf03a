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
  local -r metrics_port=$(unused_port)
  start_with_and_without QORA_METRICS_ADDR="127.0.0.1:$metrics_port"
  start_background "$work_dir/scraper.log" scrape_every_second "$metrics_port"
  local -r scraper_pid=$started_pid
  with_and_without_rounds metrics "$metrics_connections"
  stop_pid "$scraper_pid"

  add_row "7 catalogue with metrics, $metrics_connections conns" "server CPU µs/request" \
    "$(median metrics/on/cpu)" "$(median metrics/off/cpu)" "≤ 1.03×" "ratio<=1.03"
}
