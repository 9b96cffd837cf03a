# shellcheck shell=bash
# Reading wrk's report (run with --latency). Sourced by bench/run.sh.

wrk_requests_per_second() {
  awk '$1 == "Requests/sec:" { print $2 }' "$1"
}

wrk_requests() {
  awk '$2 == "requests" && $3 == "in" { print $1 }' "$1"
}

# Latency percentile $2 (50, 99, ...) from report $1, in milliseconds.
wrk_percentile_ms() {
  awk -v p="$2%" '$1 == p && NF == 2 {
    v = $2 + 0
    if ($2 ~ /us$/) { v /= 1000 } else if ($2 ~ /ms$/) { } else if ($2 ~ /m$/) { v *= 60000 }
    else if ($2 ~ /s$/) { v *= 1000 }
    print v
    exit
  }' "$1"
}

# Failed requests and socket errors in report $1, as one count.
wrk_errors() {
  awk '
    /Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { n += $5 }
    END { print n + 0 }' "$1"
}

# Fails with the report on stderr when wrk saw errors or served nothing.
check_wrk_report() {
  local -r report=$1 what=$2
  local requests errors
  requests=$(wrk_requests "$report")
  errors=$(wrk_errors "$report")
  if [[ -z "$requests" || "$requests" == 0 ]]; then
    cat "$report" >&2
    die "$what: wrk completed no request"
  fi
  if ((errors > 0)); then
    note "$what: $errors of $requests requests failed or had socket errors"
  fi
}

# measured_wrk REPORT WHAT TICKS_COMMAND CLIENT_CPUS WRK_ARGUMENTS...: wrk on the CPU list
# CLIENT_CPUS ("all" for anywhere) into REPORT, checked as WHAT. Sets wrk_cpu_us to the CPU time
# per completed request that TICKS_COMMAND (a command and its arguments printing clock ticks)
# counted over the run.
measured_wrk() {
  local -r report=$1 what=$2 ticks_command=$3 client_cpus=$4
  shift 4
  local -a pin=()
  if [[ "$client_cpus" != all ]]; then
    pin=(taskset -c "$client_cpus")
  fi
  local before after
  before=$($ticks_command)
  "${pin[@]}" wrk "$@" >"$report"
  after=$($ticks_command)
  check_wrk_report "$report" "$what"
  wrk_cpu_us=$(cpu_us_each $((after - before)) "$(wrk_requests "$report")")
}

# server_cpu_run KEY CONNECTIONS PID REQUEST...: one wrk run from the client core with wrk's
# REQUEST arguments (headers, then the URL); the CPU time per request of the server PID is
# recorded under KEY.
server_cpu_run() {
  local -r key=$1 connections=$2 pid=$3
  shift 3
  measured_wrk "$work_dir/${key//\//-}.wrk" "$key" "cpu_ticks $pid" "$client_cpu" \
    -t1 -c"$connections" -d"${bench_seconds}s" --timeout 5s "$@"
  record "$key" "$wrk_cpu_us"
}
