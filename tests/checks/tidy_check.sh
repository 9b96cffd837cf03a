#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy, every finding an error) on every C++ source of the tree: src,
# tests, bench and fuzz, each with its own compile flags. The flags come from a clang
# configuration with the fuzz targets and the load tools enabled, which is configured only,
# never built.
#
#   tests/checks/tidy_check.sh <source folder> <build folder>
set -euo pipefail

readonly source_dir=$1 build_dir=$2
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQORA_BUILD_TESTS=ON -DQORA_BUILD_BENCH=ON \
  -DQORA_FUZZ=ON >/dev/null

log=$(mktemp)
trap 'rm -f -- "$log"' EXIT
status=0
run-clang-tidy -quiet -p "$build_dir" "^$source_dir/(src|tests|bench|fuzz)/" >"$log" 2>&1 ||
  status=$?
# The findings without the command lines and counts that run-clang-tidy prints for each file.
sed 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -vE '^(clang-tidy-14 |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter|[0-9]+ warnings? treated as errors?)' |
  grep -v '^$' || true
files=$(grep -c '^clang-tidy-14 ' "$log" || true)
if ((status != 0)); then
  echo "tidy_check: findings above (run-clang-tidy exit $status)" >&2
  exit 1
fi
echo "tidy_check: $files files without findings"
