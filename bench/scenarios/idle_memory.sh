# shellcheck shell=bash
# Memory per idle keep-alive connection: 10,000 connections that each had one request
# answered, then stay idle. (RSS with them − RSS before) / 10,000, for qora-api and for
# nginx's worker; both freshly started on the first core for every round.

readonly idle_connection_count=10000
# Long enough to read the memory, well within both servers' idle timeouts (60 s and 75 s).
readonly idle_hold_seconds=40

# idle_memory_round SIDE PORT RSS_COMMAND: records bytes per idle connection under SIDE.
idle_memory_round() {
  local -r side=$1 port=$2 rss_command=$3
  local -r output=$work_dir/idle-$side.out
  local before after ready=
  curl -fsS -o /dev/null "http://127.0.0.1:$port/v1/products"
  sleep 1
  before=$($rss_command)

  start_background "$output" taskset -c "$client_cpu" "$tools_dir/qora-idle-connections" \
    127.0.0.1 "$port" "$idle_connection_count" /v1/products "$idle_hold_seconds"
  local -r client_pid=$started_pid
  for _ in {1..600}; do
    ready=$(awk '$1 == "ready"' "$output")
    if [[ -n "$ready" ]] || ! is_running "$client_pid"; then
      break
    fi
    sleep 0.1
  done
  if [[ "$ready" != "ready answered $idle_connection_count failed 0" ]]; then
    cat "$output" >&2
    stop_pid "$client_pid"
    die "idle memory $side: not every connection was answered"
  fi
  # Past the moment a quiet connection gives back its buffers.
  sleep 2
  after=$($rss_command)
  stop_pid "$client_pid"
  record "idle/$side" $(((after - before) * 1024 / idle_connection_count))
}

qora_rss_kib() {
  rss_kib "$qora_pid"
}

scenario_idle_memory() {
  note "idle memory: $idle_connection_count connections, ${bench_rounds} rounds"
  local round nginx_port
  for ((round = 1; round <= bench_rounds; round++)); do
    start_qora "$server_cpu"
    idle_memory_round qora "$qora_port" qora_rss_kib
    stop_qora

    nginx_port=$(unused_port)
    write_nginx_config "$nginx_port" "$work_dir/products.body" "$work_dir/products.headers"
    start_nginx "$nginx_port" "$server_cpu"
    idle_memory_round nginx "$nginx_port" nginx_workers_rss_kib
    stop_nginx
  done
  add_row "2 idle keep-alive memory" "bytes/connection" \
    "$(median idle/qora)" "$(median idle/nginx)" "≤ 1024 B and ≤ 1.0×" \
    "ours<=1024" "ratio<=1.0"
}
