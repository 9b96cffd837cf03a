# shellcheck shell=bash
# Figures of a benchmark run: every round's value under a name, the median of the rounds in
# the table. Sourced by bench/run.sh.

declare -A samples=()
table_rows=()

# Adds value $2, a number, to the samples named $1.
record() {
  [[ "$2" =~ ^[0-9]+([.][0-9]+)?([eE][-+]?[0-9]+)?$ ]] || die "$1: not a measured figure: '$2'"
  samples[$1]+="$2 "
}

# The median of the samples named $1, or "n/a" when there are none.
median() {
  local -r values=${samples[$1]:-}
  if [[ -z "$values" ]]; then
    echo n/a
    return
  fi
  tr ' ' '\n' <<<"$values" | awk 'NF' | sort -g |
    awk '{ v[NR] = $1 }
      END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# $1 / $2, or n/a when either is missing or the divisor is 0.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "n/a" || b == "n/a" || b + 0 == 0) { print "n/a" } else { printf "%.2f", a / b }
  }'
}

# A figure for the table: at most three significant decimals, no exponent.
format_figure() {
  awk -v v="$1" 'BEGIN {
    if (v == "n/a" || v == "") { print "n/a" }
    else if (v + 0 >= 100) { printf "%.0f", v }
    else if (v + 0 >= 10) { printf "%.1f", v }
    else if (v + 0 >= 1) { printf "%.2f", v }
    else { printf "%.3f", v }
  }'
}

# Whether every condition in $3.. holds for ours ($1) and ratio ($2). A condition is
# "ratio<=X", "ratio>=X" or "ours<=X". Prints yes, no, or n/a without figures.
goal_met() {
  local -r ours=$1 ratio=$2
  shift 2
  local condition subject operator limit value
  local verdict=yes
  for condition in "$@"; do
    [[ "$condition" =~ ^(ratio|ours)(<=|>=)([0-9.]+)$ ]] || die "bad goal condition: $condition"
    subject=${BASH_REMATCH[1]}
    operator=${BASH_REMATCH[2]}
    limit=${BASH_REMATCH[3]}
    value=$ours
    if [[ "$subject" == ratio ]]; then
      value=$ratio
    fi
    if [[ "$value" == n/a ]]; then
      echo n/a
      return
    fi
    if ! awk -v v="$value" -v l="$limit" -v op="$operator" \
      'BEGIN { exit !((op == "<=") ? v <= l : v >= l) }'; then
      verdict=no
    fi
  done
  echo "$verdict"
}

# add_row SCENARIO FIGURE OURS BASELINE GOAL_TEXT [CONDITION...]: one line of the table, with
# the ratio ours/baseline. Without conditions the row is for information and has no verdict.
add_row() {
  local -r scenario=$1 figure=$2 ours=$3 baseline=$4 goal=$5
  shift 5
  local -r ratio=$(ratio "$ours" "$baseline")
  local met="—"
  if (($# > 0)); then
    met=$(goal_met "$ours" "$ratio" "$@")
  fi
  local -r shown_ours=$(format_figure "$ours") shown_baseline=$(format_figure "$baseline")
  table_rows+=("| $scenario | $figure | $shown_ours | $shown_baseline | $ratio | $goal | $met |")
}

# Every round's value of every figure, for judging how much the medians vary.
print_samples() {
  local name
  for name in $(printf '%s\n' "${!samples[@]}" | sort); do
    echo "- $name: ${samples[$name]% }"
  done
}

print_table() {
  echo "| Scenario | Figure | Ours | Baseline | Ratio | Goal | Met? |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${table_rows[@]}"
}
