# shellcheck shell=bash
# Real logins during a password-guessing storm: 1,000 connections of wrong passwords from one
# client address, and real users' logins from 250 other addresses, all through the proxy's
# X-Forwarded-For; with the login throttle off and on. The baseline is the same real logins
# with no storm, in the same round. Needs scenarios/login.sh for its accounts and commands.

readonly storm_connections=1000
readonly storm_users=2

# Runs the real users' logins for $1 seconds into report $2.
real_logins() {
  BENCH_CLIENTS=198.51.100.%d wrk -t1 -c"$storm_users" -d"$1s" --timeout 20s --latency \
    -s "$bench_dir/wrk/login.lua" "http://127.0.0.1:$qora_port/v1/auth/login" >"$2"
  check_wrk_report "$2" "login_storm: real logins"
}

# A count from a guessing report $1: wrong, throttled, busy, failed or other.
guesses() {
  awk -v name="guesses_$2" '$1 == name { print $2 }' "$1"
}

scenario_login_storm() {
  note "login_storm: real logins during $storm_connections guessing connections, throttle off and on, ${bench_rounds} rounds"
  ulimit -n "$(ulimit -Hn)"
  local throttle round quiet storm guessing guesser
  for throttle in off on; do
    start_qora all QORA_TRUSTED_PROXIES=127.0.0.1 QORA_LOGIN_THROTTLE="$throttle"
    if [[ "$throttle" == off ]]; then
      register_login_accounts
    fi
    quiet=$work_dir/storm-quiet.wrk storm=$work_dir/storm-real.wrk guessing=$work_dir/storm-guesses.wrk
    for ((round = 1; round <= bench_rounds; round++)); do
      real_logins "$bench_seconds" "$quiet"
      record "storm/$throttle/quiet_p50" "$(wrk_percentile_ms "$quiet" 50)"
      record "storm/$throttle/quiet_p99" "$(wrk_percentile_ms "$quiet" 99)"
      BENCH_ATTACKER=203.0.113.66 wrk -t2 -c"$storm_connections" -d"$((bench_seconds + 4))s" \
        --timeout 20s -s "$bench_dir/wrk/guessing.lua" \
        "http://127.0.0.1:$qora_port/v1/auth/login" >"$guessing" &
      guesser=$!
      sleep 2
      real_logins "$bench_seconds" "$storm"
      wait "$guesser"
      record "storm/$throttle/p50" "$(wrk_percentile_ms "$storm" 50)"
      record "storm/$throttle/p99" "$(wrk_percentile_ms "$storm" 99)"
      record "storm/$throttle/hashes" \
        "$(awk -v n="$(guesses "$guessing" wrong)" -v s="$((bench_seconds + 4))" 'BEGIN { print n / s }')"
      record "storm/$throttle/failed" "$(guesses "$guessing" failed)"
      record "storm/$throttle/busy" "$(guesses "$guessing" busy)"
      record "storm/$throttle/other" "$(guesses "$guessing" other)"
    done
    # What the server reported, if anything went wrong for it.
    grep '"ERROR"' "$work_dir/qora-$qora_port.log" | sort | uniq -c | sort -rn | head -3 >&2 || true
    stop_qora
    add_row "login storm, throttle $throttle" "real logins p50 ms, storm vs none" \
      "$(median "storm/$throttle/p50")" "$(median "storm/$throttle/quiet_p50")" "≤ 1000 ms" "ours<=1000"
    add_row "login storm, throttle $throttle" "real logins p99 ms, storm vs none" \
      "$(median "storm/$throttle/p99")" "$(median "storm/$throttle/quiet_p99")" "—"
    add_row "login storm, throttle $throttle" "hashes/s spent on the guesser (503s: $(median "storm/$throttle/busy"), 500s: $(median "storm/$throttle/failed"), other: $(median "storm/$throttle/other"))" \
      "$(median "storm/$throttle/hashes")" "n/a" "—"
  done
}
