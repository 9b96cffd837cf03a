# shellcheck shell=bash
# Profile: where a catalogue request's cost goes, qora-api next to nginx, both on the first core
# with wrk on the second. Per connection count: system calls per request (every syscall
# tracepoint; receive calls also alone) and heap allocations per request (calls of the C
# library's malloc, counted by a uprobe, so both servers are measured the same way), plus the
# hottest symbols of a CPU profile with call graphs, kept with the results. Needs perf and
# root; not in the default list. qora-api's GET /v1/me (a session lookup and the overview, with
# PostgreSQL and Redis on the other cores) is profiled the same way at 64 connections, with its
# server CPU per request next to the catalogue's.

readonly profile_connection_counts=(64 1000)
readonly libc_path=$(ldconfig -p | awk '$1 == "libc.so.6" && /x86-64/ { print $NF; exit }')

# Sets profile_request to wrk's arguments for what side $1 asks of port $2: /v1/me with the
# bench session for "me", the catalogue for the others.
set_profile_request() {
  if [[ "$1" == me ]]; then
    profile_request=(-H "Cookie: qora_session=$bench_token" "http://127.0.0.1:$2/v1/me")
  else
    profile_request=("http://127.0.0.1:$2/v1/products")
  fi
}

# profile_counts SIDE PORT CONNECTIONS PIDS: syscalls and mallocs per request, recorded under SIDE.
profile_counts() {
  local -r side=$1 port=$2 connections=$3 pids=$4
  local -r report=$work_dir/profile-$side-$connections.wrk
  local -r counts=$work_dir/profile-$side-$connections.perf
  set_profile_request "$side" "$port"
  perf stat -x, -e 'syscalls:sys_enter_*,probe_libc:malloc' -p "$pids" -o "$counts" \
    -- sleep $((bench_seconds + 1)) &
  local -r perf_pid=$!
  sleep 0.5
  taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"${bench_seconds}s" --timeout 5s \
    "${profile_request[@]}" >"$report"
  wait "$perf_pid"
  check_wrk_report "$report" "profile $side $connections connections"
  local -r requests=$(wrk_requests "$report")
  record "profile/$connections/$side/syscalls" "$(awk -F, -v n="$requests" \
    '$3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ { s += $1 } END { print s / n }' "$counts")"
  record "profile/$connections/$side/receives" "$(awk -F, -v n="$requests" \
    '$3 ~ /^syscalls:sys_enter_(recvfrom|read)$/ && $1 ~ /^[0-9]+$/ { s += $1 }
      END { print s / n }' "$counts")"
  record "profile/$connections/$side/mallocs" \
    "$(awk -F, -v n="$requests" '$3 == "probe_libc:malloc" { print $1 / n }' "$counts")"
}

# profile_cpu SIDE PORT PID: the server's CPU per request at 64 connections, measured apart from
# the counts, since the malloc probe costs a trap per call.
profile_cpu() {
  local -r side=$1 port=$2 pid=$3
  set_profile_request "$side" "$port"
  server_cpu_run "profile/64/$side/cpu_us" 64 "$pid" "${profile_request[@]}"
}

# profile_symbols SIDE PORT CONNECTIONS PIDS: the hottest symbols, into the results' notes.
profile_symbols() {
  local -r side=$1 port=$2 connections=$3 pids=$4
  local -r data=$work_dir/profile-$side-$connections.data
  set_profile_request "$side" "$port"
  perf record -q -g -F 1999 -p "$pids" -o "$data" -- sleep "$bench_seconds" 2>/dev/null &
  local -r perf_pid=$!
  taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"${bench_seconds}s" --timeout 5s \
    "${profile_request[@]}" >/dev/null
  wait "$perf_pid"
  {
    echo
    echo "CPU profile, $side, $connections connections (self time, symbols over 1%):"
    echo
    echo '```'
    perf report -i "$data" --no-children --sort dso,symbol -g none --percent-limit 1 --stdio \
      2>/dev/null | grep '%' | cut -c1-150
    echo '```'
  } >>"$notes_file"
}

scenario_profile() {
  command -v perf >/dev/null || die "profile: perf is missing (Debian package linux-perf)"
  note "profile: qora-api and nginx, system calls, allocations and CPU profiles"
  perf probe -q -d 'probe_libc:malloc' 2>/dev/null || true
  perf probe -q -x "$libc_path" malloc || die "profile: cannot place a uprobe on malloc"
  start_qora "$server_cpu"
  local -r nginx_port=$(unused_port)
  write_nginx_config "$nginx_port" "$work_dir/products.body" "$work_dir/products.headers"
  start_nginx "$nginx_port" "$server_cpu"
  warm_up "$qora_port"
  warm_up "$nginx_port"
  local -r nginx_workers=$(child_pids "$nginx_pid" | paste -sd,)

  local round connections
  for ((round = 1; round <= bench_rounds; round++)); do
    for connections in "${profile_connection_counts[@]}"; do
      profile_counts qora "$qora_port" "$connections" "$qora_pid"
      profile_counts nginx "$nginx_port" "$connections" "$nginx_workers"
    done
    profile_counts me "$qora_port" 64 "$qora_pid"
    profile_cpu qora "$qora_port" "$qora_pid"
    profile_cpu me "$qora_port" "$qora_pid"
  done
  for connections in "${profile_connection_counts[@]}"; do
    profile_symbols qora "$qora_port" "$connections" "$qora_pid"
    profile_symbols nginx "$nginx_port" "$connections" "$nginx_workers"
  done
  profile_symbols me "$qora_port" 64 "$qora_pid"
  perf probe -q -d 'probe_libc:malloc'
  stop_nginx
  stop_qora

  local scenario
  for connections in "${profile_connection_counts[@]}"; do
    scenario="7 profile, $connections conns"
    add_nginx_row "$scenario" "system calls/request" "profile/$connections" syscalls "—"
    add_nginx_row "$scenario" "receive calls/request" "profile/$connections" receives "—"
    add_nginx_row "$scenario" "mallocs/request" "profile/$connections" mallocs "—"
  done
  # /v1/me next to qora-api's own catalogue.
  local figure
  for figure in cpu_us syscalls receives mallocs; do
    add_row "7 profile, 64 conns" "GET /v1/me vs catalogue: $figure/request" \
      "$(median "profile/64/me/$figure")" "$(median "profile/64/qora/$figure")" "—"
  done
}
