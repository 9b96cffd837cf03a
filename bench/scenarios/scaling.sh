# shellcheck shell=bash
# Scaling: the catalogue on 1, 2, 4 and 8 server cores next to nginx with as many workers on
# the same cores, and GET /v1/me on 1, 2 and 4 server cores with PostgreSQL and Redis on cores
# of their own next to pgbench running the same statements on those PostgreSQL cores. Core
# counts that leave no core for the clients are skipped. Per count: requests/s, server CPU
# µs per request and the scaling efficiency rps(N) / (N × rps(1)).

readonly scaling_catalogue_cores=(1 2 4 8)
readonly scaling_me_cores=(1 2 4)
readonly scaling_connections_per_core=64
# Cores of the stores in the /v1/me part: PostgreSQL's, then Redis's.
readonly scaling_pg_cores=4 scaling_redis_cores=1

# The CPU list "FIRST-LAST" of COUNT cores from FIRST.
core_range() {
  echo "$1-$(($1 + $2 - 1))"
}

# Pins PID $2 and every thread and child process of it to the CPU list $1; children forked
# later inherit the mask.
pin_tree() {
  local -r cpus=$1 pid=$2
  local child
  taskset -a -cp "$cpus" "$pid" >/dev/null
  for child in $(child_pids "$pid"); do
    taskset -a -cp "$cpus" "$child" >/dev/null
  done
}

pin_stores() {
  local -r pg_cpus=$1 redis_cpus=$2
  pin_tree "$pg_cpus" "$(postmaster_pid)"
  pin_tree "$redis_cpus" "$(<"$work_dir/services/redis.pid")"
}

# scaling_wrk KEY PORT SERVER_CORES CLIENT_CPUS TICKS_COMMAND [WRK_ARGS...] URL: one wrk run
# with a thread per client core, recorded under KEY.
scaling_wrk() {
  local -r key=$1 port=$2 cores=$3 client_cpus=$4 ticks_command=$5
  shift 5
  local -r threads=$(($(taskset -c "$client_cpus" nproc)))
  local -r report=$work_dir/scaling-${key//\//-}.wrk
  measured_wrk "$report" "scaling $key" "$ticks_command" "$client_cpus" -t"$threads" \
    -c$((cores * scaling_connections_per_core)) -d"${bench_seconds}s" --timeout 5s "$@"
  record "$key/rps" "$(wrk_requests_per_second "$report")"
  record "$key/cpu" "$wrk_cpu_us"
}

scaling_catalogue_round() {
  local -r total=$1 nginx_port=$2
  local cores server_cpus client_cpus
  for cores in "${scaling_catalogue_cores[@]}"; do
    ((cores < total)) || continue
    server_cpus=$(core_range 0 "$cores")
    client_cpus=$(core_range "$cores" $((total - cores)))
    write_nginx_config "$nginx_port" "$work_dir/products.body" "$work_dir/products.headers" \
      "$cores"
    start_qora "$server_cpus"
    start_nginx "$nginx_port" "$server_cpus"
    taskset -c "$client_cpus" wrk -t1 -c64 -d1s "http://127.0.0.1:$qora_port/v1/products" >/dev/null
    taskset -c "$client_cpus" wrk -t1 -c64 -d1s "http://127.0.0.1:$nginx_port/v1/products" >/dev/null
    scaling_wrk "scaling/catalogue/$cores/qora" "$qora_port" "$cores" "$client_cpus" \
      qora_cpu_ticks "http://127.0.0.1:$qora_port/v1/products"
    scaling_wrk "scaling/catalogue/$cores/nginx" "$nginx_port" "$cores" "$client_cpus" \
      nginx_cpu_ticks "http://127.0.0.1:$nginx_port/v1/products"
    stop_nginx
    stop_qora
  done
}

scaling_me_round() {
  local -r total=$1
  local -r pg_cpus=$(core_range 4 "$scaling_pg_cores")
  local -r redis_cpus=$(core_range $((4 + scaling_pg_cores)) "$scaling_redis_cores")
  local -r first_client=$((4 + scaling_pg_cores + scaling_redis_cores))
  local -r client_cpus=$(core_range "$first_client" $((total - first_client)))
  pin_stores "$pg_cpus" "$redis_cpus"
  run_pgbench scaling/me/pgbench "$store_concurrency" "$store_concurrency" "$client_cpus" \
    "$work_dir/sequence.sql" "$QORA_DATABASE_URL"
  local cores
  for cores in "${scaling_me_cores[@]}"; do
    start_qora "$(core_range 0 "$cores")"
    scaling_wrk "scaling/me/$cores/qora" "$qora_port" "$cores" "$client_cpus" qora_cpu_ticks \
      -H "Cookie: qora_session=$bench_token" "http://127.0.0.1:$qora_port/v1/me"
    stop_qora
  done
  pin_stores "0-$((total - 1))" "0-$((total - 1))"
}

# Adds the rows of one core count of the catalogue part.
scaling_catalogue_rows() {
  local -r cores=$1
  local -r key=scaling/catalogue/$cores
  local -r label="S catalogue, $cores core(s)"
  add_nginx_row "$label" "requests/s" "$key" rps "≥ 1.0×" "ratio>=1.0"
  add_nginx_row "$label" "server CPU µs/request" "$key" cpu "≤ 1.0×" "ratio<=1.0"
  if ((cores > 1)); then
    local side
    local -A efficiency=()
    for side in qora nginx; do
      efficiency[$side]=$(awk -v n="$cores" -v r="$(median "$key/$side/rps")" \
        -v one="$(median "scaling/catalogue/1/$side/rps")" \
        'BEGIN { if (r == "n/a" || one == "n/a") print "n/a"; else print r / (n * one) }')
    done
    add_row "$label" "scaling efficiency" "${efficiency[qora]}" "${efficiency[nginx]}" \
      "≥ 1.0×" "ratio>=1.0"
  fi
}

scenario_scaling() {
  local -r total=$(nproc --all)
  note "scaling: catalogue and /v1/me on 1 to 8 server cores of $total, ${bench_rounds} rounds"
  local -r nginx_port=$(unused_port)
  local -r me_possible=$((total > 4 + scaling_pg_cores + scaling_redis_cores))
  local round cores
  for ((round = 1; round <= bench_rounds; round++)); do
    scaling_catalogue_round "$total" "$nginx_port"
    if ((me_possible)); then
      scaling_me_round "$total"
    fi
  done
  for cores in "${scaling_catalogue_cores[@]}"; do
    if ((cores < total)); then
      scaling_catalogue_rows "$cores"
    fi
  done
  if ((me_possible)); then
    for cores in "${scaling_me_cores[@]}"; do
      add_row "S GET /v1/me, $cores core(s)" "requests/s vs pgbench ($store_concurrency clients)" \
        "$(median "scaling/me/$cores/qora/rps")" "$(median scaling/me/pgbench)" "≥ 0.8×" \
        "ratio>=0.8"
      add_row "S GET /v1/me, $cores core(s)" "server CPU µs/request" \
        "$(median "scaling/me/$cores/qora/cpu")" n/a "—"
    done
  else
    note "scaling: /v1/me part skipped, it needs more than $((4 + scaling_pg_cores + scaling_redis_cores)) cores"
  fi
}
