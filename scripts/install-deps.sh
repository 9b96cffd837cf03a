#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run, test and benchmark qora-api.
# Does nothing (and never touches the network) when all of them are already installed.
set -euo pipefail

readonly packages=(
  build-essential cmake ninja-build pkg-config
  clang-14 clang-format libclang-rt-14-dev
  # The test command's tidy check: clang-tidy and run-clang-tidy of LLVM 14.
  clang-tidy
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libpq-dev libhiredis-dev libcrypt-dev libssl-dev libutf8proc-dev
  # The metrics registry and text format (the core library; its own web server stays unused).
  prometheus-cpp-dev
  googletest libgtest-dev libgmock-dev
  # postgresql-15 ships pgbench; postgresql-contrib pulls in the extension modules.
  postgresql-15 postgresql-contrib
  redis-server redis-tools
  # The failover tests run a master, a replica and three Sentinels.
  redis-sentinel
  # Several instances behind a load balancer (the scale test).
  haproxy
  # The store behind a pooler in transaction mode.
  pgbouncer
  # The metrics tests check the output with promtool and scrape it with a real server.
  prometheus
  # The package and the unit: Debian's packaging tools and their checker; the readiness probe
  # through a blackbox exporter, as the deploy example runs it.
  debhelper lintian fakeroot prometheus-blackbox-exporter
  wrk nginx linux-perf
  # Browser tests: Debian's Chromium, and a CJK font so that the page's Chinese renders.
  chromium fonts-wqy-microhei
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$package")
  fi
done
# scripts/dev.sh serves the page with Python's file server.
if ! command -v python3 >/dev/null; then
  missing+=(python3)
fi
# The browser tests run on Node.js with npm. A Node.js from elsewhere that brings its own npm
# counts: Debian's npm package would conflict with it.
if ! command -v node >/dev/null; then
  missing+=(nodejs)
fi
if ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing packages (${missing[*]}); run as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
