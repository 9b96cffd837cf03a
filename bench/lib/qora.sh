# shellcheck shell=bash
# The server under test: starting and stopping it, and the few requests that prepare the
# accounts the scenarios use. Sourced by bench/run.sh, which exports the QORA_ database
# variables and sets qora_binary and work_dir.

readonly bench_password=bench-password-0123

# start_qora CPUS [NAME=VALUE...]: build/qora-api on a free loopback port, pinned to the CPU list
# CPUS ("all" for no pinning), with any further settings. Returns once it is ready; sets qora_pid
# and qora_port.
start_qora() {
  local -r cpus=$1
  shift
  qora_port=$(unused_port)
  local -a pin=()
  if [[ "$cpus" != all ]]; then
    pin=(taskset -c "$cpus")
  fi
  start_background "$work_dir/qora-$qora_port.log" \
    env QORA_ENV=development QORA_HTTP_ADDR="127.0.0.1:$qora_port" "$@" "${pin[@]}" "$qora_binary"
  qora_pid=$started_pid
  for _ in {1..300}; do
    if curl -fsS -o /dev/null "http://127.0.0.1:$qora_port/readyz" 2>/dev/null; then
      return
    fi
    is_running "$qora_pid" || break
    sleep 0.1
  done
  tail -n 20 "$work_dir/qora-$qora_port.log" >&2 || true
  die "qora-api did not become ready"
}

stop_qora() {
  stop_pid "$qora_pid"
}

# POSTs the credentials of $2 to $1 (register or login); prints the response headers.
post_credentials() {
  local -r action=$1 email=$2
  curl -fsS -o /dev/null -D - -H 'Content-Type: application/json' \
    --data "{\"email\":\"$email\",\"password\":\"$bench_password\"}" \
    "http://127.0.0.1:$qora_port/v1/auth/$action"
}

register_account() {
  post_credentials register "$1" >/dev/null || die "registering $1 failed"
}

# Logs in as $1 and prints the session token from the cookie.
session_token() {
  local headers token
  headers=$(post_credentials login "$1") || die "logging in as $1 failed"
  token=$(sed -n 's/^[Ss]et-[Cc]ookie: qora_session=\([^;]*\);.*/\1/p' <<<"$headers")
  [[ -n "$token" ]] || die "the login of $1 set no session cookie"
  echo "$token"
}

# Gives account $1 an active VPN subscription, so that overviews read a full row.
subscribe_account() {
  psql -X -q -v ON_ERROR_STOP=1 "$QORA_DATABASE_URL" -v id="$1" <<'EOF'
WITH plan AS (INSERT INTO plans (name) VALUES ('Bench plan') RETURNING id)
INSERT INTO entitlements (user_id, product, status, plan_id, expires_at, traffic_limit_bytes)
SELECT :'id', 'vpn', 'active', plan.id, now() + interval '30 days', 107374182400 FROM plan;
EOF
}
