# shellcheck shell=bash
# Liveness probe under a login storm: p99 of GET /healthz on a couple of paced connections
# with the server otherwise idle, then the same while a login storm keeps bcrypt saturated.
# Uses the accounts of the login scenario (run that one first).

probe_p99() {
  local -r report=$1
  wrk -t1 -c2 -d"${bench_seconds}s" --timeout 5s --latency -s "$bench_dir/wrk/probe.lua" \
    "http://127.0.0.1:$qora_port/healthz" >"$report"
  check_wrk_report "$report" "probe"
  wrk_percentile_ms "$report" 99
}

scenario_probe() {
  note "probe: GET /healthz at rest and under a login storm, ${bench_rounds} rounds"
  start_qora all
  local round storm_pid p99
  for ((round = 1; round <= bench_rounds; round++)); do
    p99=$(probe_p99 "$work_dir/probe-rest.wrk")
    record probe/rest "$p99"
    # The storm starts first and ends after the probe run, so it covers the whole of it.
    login_storm_command $((bench_seconds + 2))
    start_background "$work_dir/probe-storm.wrk" "${login_storm[@]}"
    storm_pid=$started_pid
    sleep 1
    p99=$(probe_p99 "$work_dir/probe-storm-probe.wrk")
    record probe/storm "$p99"
    reap "$storm_pid" || die "the login storm failed"
    check_wrk_report "$work_dir/probe-storm.wrk" "login storm"
  done
  stop_qora
  add_row "5 /healthz p99 under login storm" "p99 latency (ms), storm vs rest" \
    "$(median probe/storm)" "$(median probe/rest)" "≤ 2.0×" "ratio<=2.0"
}
