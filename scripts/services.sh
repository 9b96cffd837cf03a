#!/usr/bin/env bash
# Runs a throwaway PostgreSQL 15 and Redis 7 on loopback for one state directory
# (QORA_STATE_DIR, default <repo>/.local/dev). Ports and passwords are chosen on the
# first start and kept in the state directory, so a stop and a start bring back the
# same servers; PostgreSQL keeps its data between them.
set -euo pipefail
shopt -s inherit_errexit
umask 077

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo_dir
readonly state_dir=${QORA_STATE_DIR:-$repo_dir/.local/dev}
# shellcheck source=SCRIPTDIR/lib/local_servers.sh
source "$repo_dir/scripts/lib/local_servers.sh"
readonly schema_file=$repo_dir/db/schema.sql
readonly pg_bin=/usr/lib/postgresql/15/bin
# The cluster lives outside the repo: its parent folders may be closed to the postgres user.
readonly pg_home_prefix=/tmp/qora-pg.
readonly pg_home_pattern='^/tmp/qora-pg\.[A-Za-z0-9]+$'
readonly host=127.0.0.1

usage() {
  cat >&2 <<'EOF'
usage: services.sh start [postgres|redis|all]
       services.sh stop [postgres|redis|all]
       services.sh freeze [postgres|redis|all]   stop the server's processes (SIGSTOP): to
                                   its clients it looks hung or cut off
       services.sh thaw [postgres|redis|all]     let them run again (SIGCONT)
       services.sh status          exit status 3 when a server is not running
       services.sh env [PREFIX]    export lines for PREFIX (default QORA_): DATABASE_URL,
                                   REDIS_ADDR, REDIS_PASSWORD
       services.sh destroy         stop both servers and delete their data and state
EOF
  exit 2
}

die() {
  echo "services: $*" >&2
  exit 1
}

note() {
  echo "services: $*" >&2
}

# --- state directory -------------------------------------------------------

read_state() {
  local -r file=$state_dir/$1
  if [[ -f "$file" ]]; then
    cat "$file"
  fi
}

write_state() {
  mkdir -p "$state_dir"
  printf '%s\n' "$2" >"$state_dir/$1.tmp"
  mv -f "$state_dir/$1.tmp" "$state_dir/$1"
}

require_state() {
  local value
  value=$(read_state "$1")
  [[ -n "$value" ]] || die "$state_dir has no $1; run 'services.sh start' first"
  echo "$value"
}

# Prints the value kept in the state file $1, creating it with the output of $2 first.
remembered() {
  local value
  value=$(read_state "$1")
  if [[ -z "$value" ]]; then
    value=$("$2")
    write_state "$1" "$value"
  fi
  echo "$value"
}

# A port that nothing listens on and that the other server of this state directory does not
# own.
free_port() {
  unused_port "$(read_state pg.port) $(read_state redis.port)"
}

# --- PostgreSQL -------------------------------------------------------------

pg_home() {
  local home
  home=$(read_state pg.dir)
  # Only a folder of our own naming is ever reused or deleted.
  if [[ -n "$home" && ! "$home" =~ $pg_home_pattern ]]; then
    die "$state_dir/pg.dir names $home, which is not a cluster folder of this script"
  fi
  echo "$home"
}

pg_initialised() {
  local -r home=$1
  [[ -n "$home" && -f "$home/data/PG_VERSION" ]]
}

pg_running() {
  local -r home=$1
  pg_initialised "$home" && as_pg "$pg_bin/pg_ctl" status -D "$home/data" >/dev/null
}

init_pg_cluster() {
  local home
  home=$(pg_home)
  if pg_initialised "$home"; then
    return
  fi
  if [[ -z "$home" ]]; then
    # The name is recorded before the folder exists, so that an interruption in between
    # leaves nothing that 'destroy' would not find. mkdir fails if the name was taken.
    home=$(mktemp -u "${pg_home_prefix}XXXXXX")
    write_state pg.dir "$home"
  elif [[ ! -d "$home" && -n "$(read_state pg.port)" ]]; then
    note "cluster folder $home is gone; creating an empty cluster"
  fi
  if [[ ! -d "$home" ]]; then
    mkdir -m 700 -- "$home"
    if ((EUID == 0)); then
      chown postgres:postgres "$home"
    fi
  fi
  # A partly written cluster from an interrupted initdb is of no use.
  rm -rf -- "$home/data"

  local port
  port=$(remembered pg.port free_port)
  init_pg_data "$home/data" "$port" "$home"
}

# psql as the cluster's superuser over its socket; extra arguments go to psql.
pg_superuser_psql() {
  local -r home=$1 database=$2
  shift 2
  as_pg "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$home" -p "$(read_state pg.port)" \
    -d "$database" "$@"
}

# Creates role and database qora and applies db/schema.sql; all of it is idempotent.
provision_pg() {
  local -r home=$1
  local password
  password=$(remembered pg.password new_password)
  # Statements travel on stdin so that the password never shows in a process list.
  pg_superuser_psql "$home" postgres <<EOF
SET client_min_messages = warning;
SELECT 'CREATE ROLE qora' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'qora')
\gexec
ALTER ROLE qora WITH LOGIN PASSWORD '$password';
SELECT 'CREATE DATABASE qora OWNER qora'
WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'qora')
\gexec
EOF
  # The schema is read here, not by the server user, and applied as qora so that the
  # tables belong to the role that the service and the tests log in as.
  {
    echo 'SET client_min_messages = warning;'
    echo 'SET ROLE qora;'
    cat "$schema_file"
  } | pg_superuser_psql "$home" qora --single-transaction
}

start_postgres() {
  init_pg_cluster
  local home
  home=$(pg_home)
  if pg_running "$home"; then
    note "postgres already running on $host:$(read_state pg.port)"
  else
    if ! as_pg "$pg_bin/pg_ctl" start -D "$home/data" -l "$home/postgres.log" -w -t 60 \
      >/dev/null; then
      tail -n 20 "$home/postgres.log" >&2 || true
      die "postgres did not start"
    fi
    note "postgres started on $host:$(read_state pg.port)"
  fi
  provision_pg "$home"
}

stop_postgres() {
  local home
  home=$(pg_home)
  if ! pg_running "$home"; then
    note "postgres not running"
    return
  fi
  as_pg "$pg_bin/pg_ctl" stop -D "$home/data" -m fast -w -t 60 >/dev/null
  note "postgres stopped"
}

# --- Redis ------------------------------------------------------------------

# A value for redis.conf, double-quoted so that paths with blanks survive.
redis_quote() {
  local value=${1//\\/\\\\}
  value=${value//\"/\\\"}
  printf '"%s"' "$value"
}

# The PID of our redis-server, checked against the process itself so that a stale pid
# file never leads to another process.
redis_pid() {
  local pid port
  pid=$(read_state redis.pid)
  port=$(read_state redis.port)
  [[ "$pid" =~ ^[0-9]+$ && -n "$port" ]] || return 1
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == redis-server ]] || return 1
  [[ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" == *"$host:$port"* ]] || return 1
  echo "$pid"
}

redis_ping() {
  REDISCLI_AUTH=$(read_state redis.password) \
    redis-cli -h "$host" -p "$(read_state redis.port)" ping 2>/dev/null | grep -qx PONG
}

write_redis_conf() {
  local port password
  port=$(remembered redis.port free_port)
  password=$(remembered redis.password new_password)
  # Sessions are throwaway here: nothing is saved to disk.
  cat >"$state_dir/redis.conf" <<EOF
bind $host
port $port
requirepass $password
daemonize yes
pidfile $(redis_quote "$state_dir/redis.pid")
logfile $(redis_quote "$state_dir/redis.log")
dir $(redis_quote "$state_dir")
save ""
appendonly no
EOF
}

start_redis() {
  if redis_pid >/dev/null; then
    note "redis already running on $host:$(read_state redis.port)"
    return
  fi
  mkdir -p "$state_dir"
  write_redis_conf
  rm -f -- "$state_dir/redis.pid"
  redis-server "$state_dir/redis.conf"
  for _ in {1..100}; do
    if redis_ping; then
      note "redis started on $host:$(read_state redis.port)"
      return
    fi
    sleep 0.1
  done
  tail -n 20 "$state_dir/redis.log" >&2 || true
  die "redis did not answer PING"
}

stop_redis() {
  local pid
  if ! pid=$(redis_pid); then
    note "redis not running"
    return
  fi
  # Nothing is configured to be saved, so SIGTERM shuts down without writing.
  kill -TERM "$pid"
  for _ in {1..100}; do
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f -- "$state_dir/redis.pid"
      note "redis stopped"
      return
    fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f -- "$state_dir/redis.pid"
  note "redis killed after 10 s"
}

# --- commands ---------------------------------------------------------------

# The PIDs of our PostgreSQL: the postmaster and its children.
pg_pids() {
  local home postmaster
  home=$(pg_home)
  pg_running "$home" || die "postgres is not running"
  postmaster=$(head -n 1 "$home/data/postmaster.pid")
  [[ "$postmaster" =~ ^[0-9]+$ ]] || die "no postmaster pid in $home/data"
  echo "$postmaster"
  pgrep -P "$postmaster" || true
}

signal_postgres() {
  local pid
  # The postmaster first: it starts no new backend while its children are being stopped.
  for pid in $(pg_pids); do
    kill "-$1" "$pid"
  done
}

signal_redis() {
  local pid
  pid=$(redis_pid) || die "redis is not running"
  kill "-$1" "$pid"
}

freeze_postgres() { signal_postgres STOP; }
thaw_postgres() { signal_postgres CONT; }
freeze_redis() { signal_redis STOP; }
thaw_redis() { signal_redis CONT; }

for_each_server() {
  local -r action=$1 which=${2:-all}
  case "$which" in
    postgres) "${action}_postgres" ;;
    redis) "${action}_redis" ;;
    all)
      "${action}_postgres"
      "${action}_redis"
      ;;
    *) usage ;;
  esac
}

status() {
  local home all_running=0
  home=$(pg_home)
  if pg_running "$home"; then
    echo "postgres: running on $host:$(read_state pg.port), data in $home/data"
  else
    echo "postgres: stopped"
    all_running=3
  fi
  if redis_pid >/dev/null; then
    echo "redis: running on $host:$(read_state redis.port)"
  else
    echo "redis: stopped"
    all_running=3
  fi
  return "$all_running"
}

# export NAME='value', with the value single-quoted for the shell that evaluates it.
print_export() {
  printf "export %s='%s'\n" "$1" "${2//\'/\'\\\'\'}"
}

print_env() {
  local -r prefix=${1:-QORA_}
  [[ "$prefix" =~ ^[A-Z_][A-Z0-9_]*$ ]] || die "bad variable prefix: $prefix"
  local pg_port pg_password redis_port redis_password
  pg_port=$(require_state pg.port)
  pg_password=$(require_state pg.password)
  redis_port=$(require_state redis.port)
  redis_password=$(require_state redis.password)
  print_export "${prefix}DATABASE_URL" \
    "postgres://qora:$pg_password@$host:$pg_port/qora?sslmode=disable"
  print_export "${prefix}REDIS_ADDR" "$host:$redis_port"
  print_export "${prefix}REDIS_PASSWORD" "$redis_password"
}

destroy() {
  for_each_server stop all
  local home
  home=$(pg_home)
  if [[ -n "$home" ]]; then
    rm -rf -- "$home"
  fi
  local file
  for file in pg.dir pg.port pg.password redis.port redis.password redis.conf redis.pid \
    redis.log; do
    rm -f -- "${state_dir:?}/$file"
  done
  rmdir -- "$state_dir" 2>/dev/null || true
  note "data of $state_dir deleted"
}

main() {
  (($# >= 1)) || usage
  local -r command=$1
  shift
  case "$command" in
    start)
      (($# <= 1)) || usage
      # No signal may end this script between launching a server and seeing it answer:
      # the server could be left running before its pid file exists. (initdb and pg_ctl
      # handle Ctrl-C themselves and undo their own work.)
      trap '' HUP INT TERM
      for_each_server start "$@"
      ;;
    stop | freeze | thaw)
      (($# <= 1)) || usage
      for_each_server "$command" "$@"
      ;;
    status)
      (($# == 0)) || usage
      status
      ;;
    env)
      (($# <= 1)) || usage
      print_env "$@"
      ;;
    destroy)
      (($# == 0)) || usage
      destroy
      ;;
    *) usage ;;
  esac
}

main "$@"
