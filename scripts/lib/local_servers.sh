# shellcheck shell=bash
# Helpers of the scripts that run throwaway PostgreSQL and Redis servers on loopback
# (scripts/services.sh, tests/failover/cluster.sh). Sourced; the caller defines die.

new_password() {
  od -An -tx1 -N24 /dev/urandom | tr -d ' \n'
}

# Prints a port outside the usual ephemeral range that nothing listens on and that is not one
# of the ports listed in $1 (separated by blanks).
unused_port() {
  local port
  for _ in {1..200}; do
    port=$((20000 + RANDOM % 12000))
    if [[ " $1 " != *" $port "* && -z "$(ss -Htln "sport = :$port")" ]]; then
      echo "$port"
      return
    fi
  done
  die "no free port found"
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
