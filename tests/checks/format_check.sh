#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format (.clang-format) makes of it,
# and prints where.
#
#   tests/checks/format_check.sh <source folder>
set -euo pipefail

readonly source_dir=$1
mapfile -d '' files < <(find "$source_dir"/{src,tests,fuzz,bench} -name node_modules -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
if ((${#files[@]} == 0)); then
  echo "format_check: no C++ files under $source_dir" >&2
  exit 1
fi
clang-format --dry-run -Werror "${files[@]}"
echo "format_check: ${#files[@]} files as clang-format writes them"
