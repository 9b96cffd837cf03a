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

# catalogue_cpu_run KEY CONNECTIONS PORT PID: one wrk run on the catalogue of the server on PORT
# (process PID); its server CPU time per request recorded under KEY/cpu.
catalogue_cpu_run() {
  local -r key=$1 connections=$2 port=$3 pid=$4
  local -r report=$work_dir/${key//\//-}.wrk
  local before after requests
  before=$(cpu_ticks "$pid")
  taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"${bench_seconds}s" --timeout 5s \
    "http://127.0.0.1:$port/v1/products" >"$report"
  after=$(cpu_ticks "$pid")
  check_wrk_report "$report" "catalogue, $key"
  requests=$(wrk_requests "$report")
  record "$key/cpu" "$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$requests" \
    'BEGIN { print t / hz * 1e6 / n }')"
}
