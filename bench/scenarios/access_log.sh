# shellcheck shell=bash
# Access log: the catalogue at 64 connections on two qora-api processes side by side on the
# first core, one writing a record per request (to a file, as the other scenarios keep the
# server's output), one without. Server CPU time per request, as in the catalogue scenario.

readonly access_log_connections=64

scenario_access_log() {
  note "access log: qora-api with and without QORA_ACCESS_LOG=on, ${bench_rounds} rounds"
  start_with_and_without QORA_ACCESS_LOG=on
  with_and_without_rounds access_log "$access_log_connections"

  add_row "8 catalogue with the access log, $access_log_connections conns" \
    "server CPU µs/request" "$(median access_log/on/cpu)" "$(median access_log/off/cpu)" \
    "≤ 1.05×" "ratio<=1.05"
}
