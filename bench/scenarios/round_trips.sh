# shellcheck shell=bash
# Round trips: PostgreSQL and Redis each behind a relay (qora-delay-relay) that holds every chunk
# round_trip_delay_ms each way, so that one round trip to either takes twice that. At one
# connection, the time of one GET /v1/me and of one GET /v1/admin/overview over that round trip
# is the number of round trips each makes one after another. At 64 connections, /v1/me's rate
# stands next to pgbench running the same three statements through the same relay with as many
# clients as the server's pool has connections, once plainly and once inside \startpipeline; so
# does the same sequence straight on the store (qora-store-bench, 64 at once, the same pool),
# where the server's HTTP side and its share of loops take no part.
# Needs prepare_store_baselines (sequence.sql) from bench/run.sh.

readonly round_trip_delay_ms=2
readonly round_trip_pool=16

# The database URL with the port of the relay $1 instead of the server's.
relayed_database_url() {
  sed -E "s#@([^:/]+):[0-9]+/#@\\1:$1/#" <<<"$QORA_DATABASE_URL"
}

# start_relay TARGET_PORT: a relay for the rest of the scenario; sets relay_port.
start_relay() {
  local -r log=$work_dir/relay-$1.port
  local -r lifetime=$((bench_rounds * (5 * bench_seconds + 3 * pgbench_connect_seconds + 20) + 60))
  start_background "$log" "$tools_dir/qora-delay-relay" "$1" "$round_trip_delay_ms" "$lifetime"
  for _ in {1..50}; do
    relay_port=$(head -n 1 "$log" 2>/dev/null)
    if [[ -n "$relay_port" ]]; then
      return
    fi
    sleep 0.1
  done
  die "qora-delay-relay did not start"
}

# round_trips_of NAME PATH TOKEN: one connection for a round, requests as round trips.
round_trips_of() {
  local -r name=$1 path=$2 token=$3
  local -r report=$work_dir/round-trips-$name.wrk
  wrk -t1 -c1 -d"${bench_seconds}s" --timeout 5s -H "Cookie: qora_session=$token" \
    "http://127.0.0.1:$qora_port$path" >"$report"
  check_wrk_report "$report" "round trips $name"
  record "round_trips/$name" "$(awk -v rps="$(wrk_requests_per_second "$report")" \
    -v rt="$round_trip_delay_ms" 'BEGIN { print 1000 / rps / (2 * rt) }')"
}

# relayed_pgbench NAME SCRIPT URL: pgbench through the relay with the pool's client count.
relayed_pgbench() {
  local -r name=$1 script=$2 url=$3
  run_pgbench "round_trips/pgbench_$name" "$round_trip_pool" 2 all "$script" "$url"
}

# relayed_store URL REDIS_ADDR: the /v1/me sequence on the store through the relays, as many at
# once as the store scenario runs.
relayed_store() {
  local output
  output=$(QORA_DATABASE_URL="$1" QORA_REDIS_ADDR="$2" \
    "$tools_dir/qora-store-bench" run "$bench_token" "$bench_seconds" "$store_concurrency")
  record round_trips/store64 "$(awk '$1 == "sequences_per_second" { print $2 }' <<<"$output")"
}

scenario_round_trips() {
  note "round trips: PostgreSQL and Redis $((2 * round_trip_delay_ms)) ms away, ${bench_rounds} rounds"
  local -r pg_port=$(sed -E 's#.*@[^:/]+:([0-9]+)/.*#\1#' <<<"$QORA_DATABASE_URL")
  start_relay "$pg_port"
  local -r pg_relay=$relay_port
  start_relay "${QORA_REDIS_ADDR##*:}"
  local -r redis_relay=$relay_port
  local -r relayed_url=$(relayed_database_url "$pg_relay")
  local -r pipelined=$work_dir/sequence-pipelined.sql
  { echo '\startpipeline'; cat "$work_dir/sequence.sql"; echo '\endpipeline'; } >"$pipelined"

  start_qora all QORA_DATABASE_URL="$relayed_url&pool_max_conns=$round_trip_pool" \
    QORA_REDIS_ADDR="127.0.0.1:$redis_relay"
  register_account admin@round-trips.bench.example
  psql -X -q -v ON_ERROR_STOP=1 "$QORA_DATABASE_URL" \
    -c "UPDATE users SET role = 'admin' WHERE email = 'admin@round-trips.bench.example'"
  local -r admin_token=$(session_token admin@round-trips.bench.example)
  local round
  for ((round = 1; round <= bench_rounds; round++)); do
    round_trips_of me /v1/me "$bench_token"
    round_trips_of admin /v1/admin/overview "$admin_token"
    local report=$work_dir/round-trips-me64.wrk
    wrk -t1 -c64 -d"${bench_seconds}s" --timeout 5s -H "Cookie: qora_session=$bench_token" \
      "http://127.0.0.1:$qora_port/v1/me" >"$report"
    check_wrk_report "$report" "round trips, 64 connections"
    record round_trips/me64 "$(wrk_requests_per_second "$report")"
    relayed_store "$relayed_url&pool_max_conns=$round_trip_pool" "127.0.0.1:$redis_relay"
    relayed_pgbench plain "$work_dir/sequence.sql" "$relayed_url"
    relayed_pgbench pipelined "$pipelined" "$relayed_url"
  done
  stop_qora
  local -r scenario="9 $((2 * round_trip_delay_ms)) ms away"
  add_row "$scenario" "GET /v1/me, 1 conn: round trips" "$(median round_trips/me)" n/a \
    "≤ 2.2" "ours<=2.2"
  add_row "$scenario" "GET /v1/admin/overview, 1 conn: round trips" \
    "$(median round_trips/admin)" n/a "≤ 2.2" "ours<=2.2"
  add_row "$scenario" "GET /v1/me, 64 conns: requests/s vs pgbench pipelined ($round_trip_pool clients)" \
    "$(median round_trips/me64)" "$(median round_trips/pgbench_pipelined)" "≥ 1.0×" "ratio>=1.0"
  add_row "$scenario" "GET /v1/me, 64 conns: requests/s vs pgbench plain ($round_trip_pool clients)" \
    "$(median round_trips/me64)" "$(median round_trips/pgbench_plain)" "—"
  add_row "$scenario" "store, /v1/me sequence, 64 at once: sequences/s vs pgbench pipelined" \
    "$(median round_trips/store64)" "$(median round_trips/pgbench_pipelined)" "—"
}
