#!/usr/bin/env bash
# Throwaway highly available backing services on loopback for the failover tests, all in one
# state folder (QORA_FAILOVER_DIR, which must exist):
#   pg start                a PostgreSQL primary with one synchronous hot standby
#   pg stop-primary         stops the primary at once (no shutdown checkpoint)
#   pg pause-primary        freezes the primary and its backends (SIGSTOP); resume-primary thaws
#   pg promote              makes the standby a primary that commits without a standby
#   redis start             a Redis master, one replica and three Sentinels (quorum 2)
#   redis kill-master       SIGKILL to the master
#   env                     NAME=value lines: addresses, URLs and passwords
#   destroy                 stops everything this folder started and deletes it
# Every process is started here, recorded by PID in the folder, and ended by that PID.
set -euo pipefail
shopt -s inherit_errexit
umask 077

readonly state_dir=${QORA_FAILOVER_DIR:?QORA_FAILOVER_DIR must name the state folder}
readonly pg_bin=/usr/lib/postgresql/15/bin
readonly host=127.0.0.1
readonly repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/local_servers.sh
source "$repo_dir/scripts/lib/local_servers.sh"

die() {
  echo "cluster: $*" >&2
  exit 1
}

read_state() {
  cat "$state_dir/$1" 2>/dev/null || true
}

write_state() {
  printf '%s\n' "$2" >"$state_dir/$1"
}

# A loopback port that nothing listens on and that this folder has not handed out.
free_port() {
  local port
  local taken=
  if [[ -f "$state_dir/ports" ]]; then
    taken=$(tr '\n' ' ' <"$state_dir/ports")
  fi
  port=$(unused_port "$taken")
  echo "$port" >>"$state_dir/ports"
  echo "$port"
}

# --- PostgreSQL ---------------------------------------------------------------

pg_dir() {
  echo "$state_dir/pg"
}

pg_psql() {
  local -r node=$1
  shift
  as_pg "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$(pg_dir)" -p "$(read_state "pg$node.port")" \
    -d postgres "$@"
}

pg_start_node() {
  local -r node=$1
  if ! as_pg "$pg_bin/pg_ctl" start -D "$(pg_dir)/node$node" -l "$(pg_dir)/node$node.log" -w -t 60 \
    >/dev/null; then
    tail -n 20 "$(pg_dir)/node$node.log" >&2 || true
    die "postgres node $node did not start"
  fi
}

pg_start() {
  local -r dir=$(pg_dir)
  local password port1 port2
  password=$(new_password)
  port1=$(free_port)
  port2=$(free_port)
  write_state pg.password "$password"
  write_state pg1.port "$port1"
  write_state pg2.port "$port2"
  mkdir -m 700 "$dir"
  if ((EUID == 0)); then
    # The server user must pass through the state folder to its own.
    chmod o+x "$state_dir"
    chown postgres:postgres "$dir"
  fi
  # Commits wait for the standby: whatever the primary acknowledged survives its loss.
  init_pg_data "$dir/node1" "$port1" "$dir" "synchronous_standby_names = 'standby'" \
    "synchronous_commit = on" "wal_level = replica" "hot_standby = on"
  pg_start_node 1
  # Until the standby exists, commits must not wait for it.
  pg_psql 1 <<SQL
SET client_min_messages = warning;
SET synchronous_commit = local;
CREATE ROLE qora WITH LOGIN PASSWORD '$password';
CREATE DATABASE qora OWNER qora;
SQL
  {
    echo 'SET client_min_messages = warning;'
    echo 'SET synchronous_commit = local;'
    echo 'SET ROLE qora;'
    cat "$repo_dir/db/schema.sql"
  } | pg_psql 1 -d qora --single-transaction
  # The standby copies the primary over its socket and follows it as "standby".
  as_pg "$pg_bin/pg_basebackup" -h "$dir" -p "$port1" -D "$dir/node2" -R -X stream -c fast \
    -d "application_name=standby"
  as_pg tee -a "$dir/node2/postgresql.conf" >/dev/null <<CONF
port = $port2
CONF
  pg_start_node 2
  for _ in {1..100}; do
    if [[ "$(pg_psql 1 -c "SELECT sync_state FROM pg_stat_replication")" == sync ]]; then
      return
    fi
    sleep 0.1
  done
  die "the standby did not become synchronous"
}

pg_postmaster() {
  local -r node=$1 pid_file="$(pg_dir)/node$1/postmaster.pid"
  [[ -f "$pid_file" ]] || die "postgres node $node is not running"
  head -n 1 "$pid_file"
}

pg_signal_primary() {
  local -r signal=$1
  local pid
  pid=$(pg_postmaster 1)
  # The postmaster and every backend it forked: a frozen host, not only a frozen listener.
  kill "-$signal" "$pid"
  pkill "-$signal" -P "$pid" || true
}

pg_promote() {
  # With its standby gone the new primary must not wait for one.
  pg_psql 2 -c "ALTER SYSTEM SET synchronous_standby_names = ''" -c "SELECT pg_reload_conf()" \
    >/dev/null
  as_pg "$pg_bin/pg_ctl" promote -D "$(pg_dir)/node2" -w -t 60 >/dev/null
}

pg_destroy() {
  local -r dir=$(pg_dir)
  [[ -d "$dir" ]] || return 0
  for node in 1 2; do
    if [[ -f "$dir/node$node/postmaster.pid" ]]; then
      local pid
      pid=$(head -n 1 "$dir/node$node/postmaster.pid")
      # A paused primary must be thawed to stop.
      kill -CONT "$pid" 2>/dev/null || true
      pkill -CONT -P "$pid" 2>/dev/null || true
      as_pg "$pg_bin/pg_ctl" stop -D "$dir/node$node" -m immediate -w -t 30 >/dev/null 2>&1 || true
    fi
  done
}

# --- Redis --------------------------------------------------------------------

redis_dir() {
  echo "$state_dir/redis"
}

# Runs `$2 $3` (a server and its config file) in the background; its PID is kept as $1.
redis_launch() {
  local -r name=$1 program=$2 conf=$3
  "$program" "$conf" >>"$(redis_dir)/$name.log" 2>&1 &
  write_state "redis-$name.pid" "$!"
}

redis_answers() {
  local -r port=$1 password=$2
  REDISCLI_AUTH=$password redis-cli -h "$host" -p "$port" ping 2>/dev/null | grep -qx PONG
}

redis_start() {
  local -r dir=$(redis_dir)
  local password sentinel_password master replica
  password=$(new_password)
  sentinel_password=$(new_password)
  master=$(free_port)
  replica=$(free_port)
  write_state redis.password "$password"
  write_state sentinel.password "$sentinel_password"
  write_state redis-master.port "$master"
  write_state redis-replica.port "$replica"
  mkdir -m 700 "$dir"
  for role in master replica; do
    local port
    port=$(read_state "redis-$role.port")
    mkdir -m 700 "$dir/$role"
    # A replica that takes over must accept the same password.
    cat >"$dir/$role/redis.conf" <<CONF
bind $host
port $port
requirepass $password
masterauth $password
dir $dir/$role
save ""
appendonly no
CONF
    if [[ "$role" == master ]]; then
      # With no replica in reach the master refuses writes rather than taking ones that a
      # failover would lose. Not on the replica: once promoted it has no replica of its own.
      printf 'min-replicas-to-write 1\nmin-replicas-max-lag 10\n' >>"$dir/$role/redis.conf"
    else
      echo "replicaof $host $master" >>"$dir/$role/redis.conf"
    fi
    redis_launch "$role" redis-server "$dir/$role/redis.conf"
  done
  local sentinels=()
  for n in 1 2 3; do
    local port
    port=$(free_port)
    sentinels+=("$host:$port")
    mkdir -m 700 "$dir/sentinel$n"
    cat >"$dir/sentinel$n/sentinel.conf" <<CONF
bind $host
port $port
dir $dir/sentinel$n
requirepass $sentinel_password
sentinel sentinel-pass $sentinel_password
sentinel monitor qora $host $master 2
sentinel auth-pass qora $password
sentinel down-after-milliseconds qora 1000
sentinel failover-timeout qora 3000
sentinel parallel-syncs qora 1
CONF
    redis_launch "sentinel$n" redis-sentinel "$dir/sentinel$n/sentinel.conf"
  done
  write_state sentinels "$(IFS=,; echo "${sentinels[*]}")"
  for _ in {1..100}; do
    if redis_answers "$master" "$password" && redis_answers "$replica" "$password" &&
      [[ "$(REDISCLI_AUTH=$password redis-cli -h $host -p "$replica" role 2>/dev/null | sed -n 4p)" == connected ]]; then
      break
    fi
    sleep 0.1
  done
  # Every Sentinel must know the others before a failover can be voted on.
  for _ in {1..200}; do
    local known=0
    for sentinel in "${sentinels[@]}"; do
      local others
      others=$(REDISCLI_AUTH=$sentinel_password redis-cli -h "${sentinel%:*}" -p "${sentinel#*:}" \
        sentinel master qora 2>/dev/null | sed -n '/^num-other-sentinels$/{n;p}')
      if [[ "$others" == 2 ]]; then
        known=$((known + 1))
      fi
    done
    if ((known == 3)); then
      return
    fi
    sleep 0.1
  done
  die "the Sentinels did not find each other"
}

redis_kill_master() {
  local pid
  pid=$(read_state redis-master.pid)
  [[ "$pid" =~ ^[0-9]+$ ]] || die "no master recorded"
  kill -KILL "$pid"
}

redis_destroy() {
  for file in "$state_dir"/redis-*.pid; do
    [[ -f "$file" ]] || continue
    local pid
    pid=$(cat "$file")
    if [[ "$pid" =~ ^[0-9]+$ ]] && [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == redis-* ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

# --- commands -----------------------------------------------------------------

print_env() {
  local -r password=$(read_state pg.password) port1=$(read_state pg1.port)
  local -r port2=$(read_state pg2.port)
  if [[ -n "$password" ]]; then
    echo "PG_PRIMARY_URL=postgres://qora:$password@$host:$port1/qora?sslmode=disable"
    echo "PG_STANDBY_URL=postgres://qora:$password@$host:$port2/qora?sslmode=disable"
    echo "PG_PAIR_URL=postgres://qora:$password@$host:$port1,$host:$port2/qora?sslmode=disable&target_session_attrs=read-write"
  fi
  if [[ -n "$(read_state sentinels)" ]]; then
    echo "REDIS_PASSWORD=$(read_state redis.password)"
    echo "REDIS_SENTINELS=$(read_state sentinels)"
    echo "REDIS_SENTINEL_PASSWORD=$(read_state sentinel.password)"
    echo "REDIS_MASTER_ADDR=$host:$(read_state redis-master.port)"
    echo "REDIS_REPLICA_ADDR=$host:$(read_state redis-replica.port)"
  fi
}

[[ -d "$state_dir" ]] || die "$state_dir does not exist"
case "${1:-} ${2:-}" in
  "pg start") pg_start ;;
  "pg stop-primary") as_pg "$pg_bin/pg_ctl" stop -D "$(pg_dir)/node1" -m immediate -w >/dev/null ;;
  "pg pause-primary") pg_signal_primary STOP ;;
  "pg resume-primary") pg_signal_primary CONT ;;
  "pg promote") pg_promote ;;
  "redis start") redis_start ;;
  "redis kill-master") redis_kill_master ;;
  "env ") print_env ;;
  "destroy ")
    pg_destroy
    redis_destroy
    rm -rf -- "$state_dir"
    ;;
  *)
    echo "usage: cluster.sh pg start|stop-primary|pause-primary|resume-primary|promote" >&2
    echo "       cluster.sh redis start|kill-master" >&2
    echo "       cluster.sh env|destroy" >&2
    exit 2
    ;;
esac
