# bench_row MEASURE OURS REFERENCE RATIO GOAL MET: one row of the table that scripts/bench ends
# with (see bench/README.md); an empty field prints as "-".
bench_row() {
  local fields=() f
  for f in "$@"; do fields+=("${f:--}"); done
  (IFS=$'\t'; printf 'BENCH-ROW\t%s\n' "${fields[*]}")
}

# met_if CONDITION: "met" when the awk condition holds (e.g. "3 == 0 && 5 >= 4"), else "MISSED".
met_if() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }
