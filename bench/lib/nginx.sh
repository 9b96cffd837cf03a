# shellcheck shell=bash
# The nginx baseline: a private instance (own prefix, config and port, one worker unless told,
# in the foreground) that answers GET /v1/products with the body and headers that qora-api sent.
# Sourced by bench/run.sh, which sets work_dir.

# A text as an nginx string literal: single-quoted, line breaks escaped, and '$' taken from
# a variable because nginx would read it as the start of one.
nginx_quote() {
  local text=${1//\\/\\\\}
  text=${text//\'/\\\'}
  text=${text//$'\n'/\\n}
  text=${text//\$/\$\{dollar\}}
  printf "'%s'" "$text"
}

# write_nginx_config PORT BODY_FILE HEADERS_FILE [WORKERS]: the config for answering like
# qora-api, from a response that curl saved (-o BODY_FILE -D HEADERS_FILE), with WORKERS worker
# processes (1 by default).
write_nginx_config() {
  local -r port=$1 body_file=$2 headers_file=$3 workers=${4:-1}
  local -r prefix=$work_dir/nginx
  mkdir -p "$prefix/logs"
  local content_type=application/octet-stream
  local -a add_headers=()
  local line name value body
  # The dot keeps the body's final line break from the command substitution.
  body=$(
    cat "$body_file"
    echo .
  )
  body=${body%.}
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ "$line" == *:* ]] || continue
    name=${line%%:*}
    value=${line#*: }
    case "${name,,}" in
      # nginx writes these itself.
      date | content-length | connection | keep-alive | server | transfer-encoding) ;;
      content-type) content_type=$value ;;
      # A fresh id per request, as qora-api gives.
      x-request-id) add_headers+=("add_header $name \$request_id always;") ;;
      *) add_headers+=("add_header $name $(nginx_quote "$value") always;") ;;
    esac
  done <"$headers_file"

  cat >"$prefix/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
worker_rlimit_nofile 20000;

events {
  worker_connections 16384;
}

http {
  access_log off;
  server_tokens off;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  client_body_temp_path $prefix/client_body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;

  geo \$dollar {
    default "\$";
  }

  server {
    listen 127.0.0.1:$port backlog=4096;

    location = /v1/products {
      default_type $(nginx_quote "$content_type");
$(printf '      %s\n' "${add_headers[@]}")
      return 200 $(nginx_quote "$body");
    }
  }
}
EOF
}

# start_nginx PORT CPUS: runs the configured nginx pinned to CPUS; sets nginx_pid (the master).
start_nginx() {
  local -r port=$1 cpus=$2
  local -r prefix=$work_dir/nginx
  start_background "$prefix/logs/stdout.log" \
    taskset -c "$cpus" nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log"
  nginx_pid=$started_pid
  wait_for_port "$port"
}

stop_nginx() {
  stop_pid "$nginx_pid"
}

# The summed resident memory of nginx's workers, in KiB.
nginx_workers_rss_kib() {
  local pid total=0
  for pid in $(child_pids "$nginx_pid"); do
    total=$((total + $(rss_kib "$pid")))
  done
  echo "$total"
}

# add_nginx_row SCENARIO FIGURE KEY NAME GOAL_TEXT [CONDITION...]: add_row of ours against nginx,
# the medians of KEY/qora/NAME and KEY/nginx/NAME.
add_nginx_row() {
  local -r scenario=$1 figure=$2 key=$3 name=$4
  shift 4
  add_row "$scenario" "$figure" "$(median "$key/qora/$name")" "$(median "$key/nginx/$name")" "$@"
}

# The summed CPU ticks of the nginx master and its workers.
nginx_cpu_ticks() {
  tree_cpu_ticks "$nginx_pid"
}
