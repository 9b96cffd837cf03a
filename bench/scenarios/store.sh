# shellcheck shell=bash
# Store ceiling: 64 concurrent session lookups plus account overviews straight on the store
# (qora-store-bench), next to what PostgreSQL and Redis give alone for the same work:
# pgbench replaying the sequence's statements for the same account, and redis-benchmark
# GETting the same session key, both with 64 clients.
#
# A sequence is one GET plus the statements, and all of them share the same cores, so the
# ceiling adds up their costs: 1 / (1/redis_gets_per_s + 1/pgbench_transactions_per_s), where
# one pgbench transaction runs every statement of one sequence once.

readonly store_concurrency=64

# Writes the pgbench script for the statements that `qora-store-bench describe` lists and
# sets store_session_key and store_account_id. Needs bench_token; run before scenario_store.
prepare_store_baselines() {
  local -r description=$work_dir/store.describe
  "$tools_dir/qora-store-bench" describe "$bench_token" >"$description"
  store_session_key=$(awk '$1 == "session_key" { print $2 }' "$description")
  store_account_id=$(awk '$1 == "account_id" { print $2 }' "$description")
  # The statements' only parameter, $1, is the account id: a pgbench variable here.
  # shellcheck disable=SC2016  # the $1 is SQL, not shell
  sed -n 's/^statement \(.*\)$/\1;/p' "$description" | sed 's/\$1/:id/g' >"$work_dir/sequence.sql"
  [[ -n "$store_session_key" && -n "$store_account_id" && -s "$work_dir/sequence.sql" ]] ||
    die "qora-store-bench describe gave no complete description"
}

store_round() {
  local output
  output=$("$tools_dir/qora-store-bench" run "$bench_token" "$bench_seconds" "$store_concurrency")
  record store/ours "$(awk '$1 == "sequences_per_second" { print $2 }' <<<"$output")"
  local -r failed=$(awk '$1 == "sequences_per_second" { print $4 }' <<<"$output")
  if ((failed > 0)); then
    note "store: $failed sequences failed"
  fi

  local -r pg_ticks_before=$(postgres_cpu_ticks)
  run_pgbench store/pgbench "$store_concurrency" 2 all "$work_dir/sequence.sql" \
    "$QORA_DATABASE_URL"
  local -r tps=$pgbench_tps
  # Its backends are gone once pgbench ends; the postmaster has counted them then.
  sleep 0.5
  local -r transactions=$(awk '/number of transactions actually processed:/ { print $6 }' \
    "$pgbench_report")
  record store/pgbench_pg_cpu_us \
    "$(cpu_us_each $(($(postgres_cpu_ticks) - pg_ticks_before)) "$transactions")"

  # redis-benchmark has no duration: it runs until the timeout and its last progress line
  # holds the overall rate.
  local -r redis_report=$work_dir/redis-benchmark.out
  local -r redis_host=${QORA_REDIS_ADDR%:*} redis_port=${QORA_REDIS_ADDR##*:}
  timeout --signal=INT "$bench_seconds" redis-benchmark -h "$redis_host" -p "$redis_port" \
    -a "$QORA_REDIS_PASSWORD" -c "$store_concurrency" -n 1000000000 -q \
    GET "$store_session_key" >"$redis_report" 2>&1 || true
  local -r gets=$(tr '\r' '\n' <"$redis_report" |
    sed -n 's/.*rps=[0-9.]* (overall: \([0-9.]*\)).*/\1/p' | tail -n 1)
  [[ -n "$gets" ]] || { cat "$redis_report" >&2; die "redis-benchmark reported no rate"; }
  record store/redis "$gets"

  record store/ceiling "$(awk -v r="$gets" -v p="$tps" 'BEGIN { print 1 / (1 / r + 1 / p) }')"
}

scenario_store() {
  note "store: qora-store-bench, pgbench and redis-benchmark, ${bench_rounds} rounds"
  local round
  for ((round = 1; round <= bench_rounds; round++)); do
    store_round
  done
  local -r statements=$(wc -l <"$work_dir/sequence.sql")
  add_row "3 store, 64 concurrent" "sequences/s vs ceiling" \
    "$(median store/ours)" "$(median store/ceiling)" "≥ 0.8×" "ratio>=0.8"
  add_row "3 store, 64 concurrent" "pgbench transactions/s ($statements statements)" \
    n/a "$(median store/pgbench)" "—"
  add_row "3 store, 64 concurrent" "redis-benchmark GET/s" n/a "$(median store/redis)" "—"
}
