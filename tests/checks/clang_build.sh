#!/usr/bin/env bash
# Builds every target but the fuzz targets (their own check builds those) with clang 14, so
# that code only GCC accepts is found before a clang user finds it. Unoptimised: the check is
# about what compiles, and -O0 halves its time.
#
#   tests/checks/clang_build.sh <source folder> <build folder>
set -euo pipefail

readonly source_dir=$1 build_dir=$2
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQORA_BUILD_TESTS=ON -DQORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir"
