# shellcheck shell=bash
# Background processes of a benchmark run, each ended by its PID, and what /proc says about
# them. Sourced by bench/run.sh.

# Every PID started in the background; the EXIT trap ends those still alive.
started_pids=()

# Runs "$@" in the background with its output in file $1 and sets started_pid.
start_background() {
  local -r log=$1
  shift
  "$@" >"$log" 2>&1 &
  started_pid=$!
  started_pids+=("$started_pid")
}

# Whether our child $1 still runs (a child that ended stays a zombie until reaped).
is_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ "${stat##*) }" != Z* ]]
}

# Reaps our child $1 and drops it from started_pids, so that its PID, which may be reused
# afterwards, is never signalled again. Returns the child's exit status.
reap() {
  local -r pid=$1
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  local -a alive=()
  local other
  for other in "${started_pids[@]}"; do
    if [[ "$other" != "$pid" ]]; then
      alive+=("$other")
    fi
  done
  started_pids=("${alive[@]}")
  return "$status"
}

# Ends our child $1: SIGTERM, then SIGKILL after 10 s, and reaps it.
stop_pid() {
  local -r pid=$1
  if is_running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in {1..100}; do
      if ! is_running "$pid"; then
        break
      fi
      sleep 0.1
    done
    if is_running "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  reap "$pid" || true
}

stop_all_started() {
  local pid
  for pid in "${started_pids[@]}"; do
    stop_pid "$pid"
  done
}

# The children of PID $1 (nginx's workers).
child_pids() {
  ps --ppid "$1" -o pid= | tr -d ' '
}

# User plus system CPU time of PID $1 and its threads, in clock ticks; with "and_reaped" as $2,
# also that of the children it has reaped.
cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat") || return 1
  # Fields after the parenthesised command name, which may hold blanks: utime, stime, cutime
  # and cstime are the 12th to 15th of them.
  local -a fields
  read -r -a fields <<<"${stat##*) }"
  local ticks=$((fields[11] + fields[12]))
  if [[ "${2:-}" == and_reaped ]]; then
    ticks=$((ticks + fields[13] + fields[14]))
  fi
  echo "$ticks"
}

# The CPU ticks of PID $1 (with "and_reaped" as $2, as cpu_ticks counts them) and of the
# children it runs now.
tree_cpu_ticks() {
  local total pid ticks
  total=$(cpu_ticks "$1" "${2:-}")
  for pid in $(child_pids "$1"); do
    # A child may end before it is read.
    if ticks=$(cpu_ticks "$pid" 2>/dev/null); then
      total=$((total + ticks))
    fi
  done
  echo "$total"
}

# The CPU time of TICKS clock ticks ($1) in µs, shared out over COUNT ($2) requests or
# transactions.
cpu_us_each() {
  awk -v t="$1" -v hz="$clock_ticks" -v n="$2" 'BEGIN { print t / hz * 1e6 / n }'
}

# The benchmark's PostgreSQL postmaster.
postmaster_pid() {
  local -r home=$(<"$work_dir/services/pg.dir")
  head -n 1 "$home/data/postmaster.pid"
}

# The CPU of the benchmark's PostgreSQL so far, in clock ticks: the postmaster, the processes it
# runs now, and those it has reaped (the backends of clients that left).
postgres_cpu_ticks() {
  tree_cpu_ticks "$(postmaster_pid)" and_reaped
}

# Resident memory of PID $1 in KiB.
rss_kib() {
  awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"
}

# Waits up to 30 s until something accepts TCP connections on 127.0.0.1:$1.
wait_for_port() {
  local -r port=$1
  for _ in {1..300}; do
    if (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  die "nothing listens on 127.0.0.1:$port after 30 s"
}

die() {
  echo "bench: $*" >&2
  exit 1
}

note() {
  echo "bench: $*" >&2
}
