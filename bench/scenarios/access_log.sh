# shellcheck shell=bash
# Access log: the catalogue at 64 connections on two qora-api processes side by side on the
# first core, one writing a record per request (to a file, as the other scenarios keep the
# server's output), one without. Server CPU time per request, as in the catalogue scenario.

readonly access_log_connections=64

scenario_access_log() {
  note "access log: qora-api with and without QORA_ACCESS_LOG=on, ${bench_rounds} rounds"
  start_qora "$server_cpu" QORA_ACCESS_LOG=on
  local -r on_pid=$qora_pid on_port=$qora_port
  start_qora "$server_cpu"
  local -r off_pid=$qora_pid off_port=$qora_port
  warm_up "$on_port"
  warm_up "$off_port"

  local round
  for ((round = 1; round <= bench_rounds; round++)); do
    catalogue_cpu_run access_log/on "$access_log_connections" "$on_port" "$on_pid"
    catalogue_cpu_run access_log/off "$access_log_connections" "$off_port" "$off_pid"
  done
  stop_pid "$on_pid"
  stop_pid "$off_pid"

  add_row "8 catalogue with the access log, $access_log_connections conns" \
    "server CPU µs/request" "$(median access_log/on/cpu)" "$(median access_log/off/cpu)" \
    "≤ 1.05×" "ratio<=1.05"
}
