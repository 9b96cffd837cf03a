# shellcheck shell=bash
# Helpers of the scripts that run throwaway servers on loopback (scripts/services.sh,
# tests/failover/cluster.sh, tests/package/package_test.sh, bench/run.sh). Sourced; the caller
# defines die, and for init_pg_data pg_bin (PostgreSQL's programs) and host (the address).

new_password() {
  od -An -tx1 -N24 /dev/urandom | tr -d ' \n'
}

# Prints a port outside the usual ephemeral range that nothing listens on and that is not one
# of the ports listed in $1 (separated by blanks), if any.
unused_port() {
  local -r taken=${1:-}
  local port
  for _ in {1..200}; do
    port=$((20000 + RANDOM % 12000))
    if [[ " $taken " != *" $port "* && -z "$(ss -Htln "sport = :$port")" ]]; then
      echo "$port"
      return
    fi
  done
  die "no free port found"
}

# init_pg_data DATA_DIR PORT SOCKET_DIR [SETTING...]: a new PostgreSQL cluster in DATA_DIR that
# takes clients on host:PORT with a password and its superuser only over the socket in
# SOCKET_DIR; each SETTING ("name = value") is added to its postgresql.conf.
# shellcheck disable=SC2154  # pg_bin and host are the caller's
init_pg_data() {
  local -r data=$1 port=$2 socket_dir=$3
  shift 3
  as_pg "$pg_bin/initdb" -D "$data" --encoding=UTF8 --locale=C.UTF-8 \
    --auth-local=peer --auth-host=scram-sha-256 >/dev/null
  {
    echo
    printf '%s\n' "listen_addresses = '$host'" "port = $port" \
      "unix_socket_directories = '$socket_dir'" "$@"
  } | as_pg tee -a "$data/postgresql.conf" >/dev/null
}

# PostgreSQL refuses to run as root; root runs it as the postgres user, anyone else as
# themselves. The working directory moves to / so the server user never needs the caller's.
as_pg() {
  if ((EUID == 0)); then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}
