# shellcheck shell=bash
# Login throughput: POST /v1/auth/login with wrk on enough connections to keep every bcrypt
# worker busy, counting the 200s, next to the bcrypt ceiling (qora-bcrypt-rate: one hashing
# thread per core) measured in the same round.

readonly login_account_count=16
readonly login_connections=16
export BENCH_LOGIN_EMAIL=login-%d@bench.example BENCH_LOGIN_ACCOUNTS=$login_account_count
export BENCH_PASSWORD=$bench_password

register_login_accounts() {
  local i email
  for ((i = 1; i <= login_account_count; i++)); do
    # shellcheck disable=SC2059  # the format is ours, shared with the wrk script
    printf -v email "$BENCH_LOGIN_EMAIL" "$i"
    register_account "$email"
  done
}

# Sets login_storm to the wrk command that logs in for $1 seconds.
login_storm_command() {
  login_storm=(wrk -t1 -c"$login_connections" -d"$1s" --timeout 10s -s "$bench_dir/wrk/login.lua"
    "http://127.0.0.1:$qora_port/v1/auth/login")
}

# Successful logins per second in the report of a login storm.
logins_per_second() {
  awk '
    $1 == "logins_ok" { ok = $2 }
    $2 == "requests" && $3 == "in" { elapsed = $4 + 0 }
    END { if (elapsed > 0) print ok / elapsed }' "$1"
}

scenario_login() {
  note "login: wrk on POST /v1/auth/login and the bcrypt ceiling, ${bench_rounds} rounds"
  start_qora all
  register_login_accounts
  local -r report=$work_dir/login.wrk
  local round rate ceiling
  for ((round = 1; round <= bench_rounds; round++)); do
    login_storm_command "$bench_seconds"
    "${login_storm[@]}" >"$report"
    rate=$(logins_per_second "$report")
    [[ -n "$rate" ]] || { cat "$report" >&2; die "login: no rate in the wrk report"; }
    record login/ours "$rate"
    ceiling=$("$tools_dir/qora-bcrypt-rate" "$bench_seconds")
    record login/ceiling "$(awk '{ print $2 }' <<<"$ceiling")"
  done
  stop_qora
  add_row "4 login, $login_connections conns" "successful logins/s vs bcrypt hashes/s" \
    "$(median login/ours)" "$(median login/ceiling)" "≥ 0.9×" "ratio>=0.9"
}
