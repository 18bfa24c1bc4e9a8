#!/usr/bin/env bash
# Chat answer benchmark of `main`, run by scripts/bench, for a signed-in user with 1,000 chunks
# of knowledge (their entities and relationships beside them):
#
# 1. With the fake model service answering at once: CHAT_QUESTIONS questions (30 by default) in
#    turn, each POSTed as a new conversation and its answer stream read; the time from the POST
#    to the first "chat_message" and to "close_stream", p50 and p99; and the share of that spent
#    in retrieval, which bench_time_retrieval measures on the same data, the same questions and
#    the same model service in the same run, before and after the answers.
# 2. `main` restarted on a fake model service that spreads each answer over CHAT_HOLD_SECONDS
#    (60 by default), for a user with 100 chunks: 500 answer streams at once, held open with
#    keep-alives until they end; main's resident memory before (after one of each chat page) and
#    after.
#
# The client is bench/tools/streams.mjs (node). Everything started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELKA_BUILD_DIR:-build}
questions=${CHAT_QUESTIONS:-30}
hold=${CHAT_HOLD_SECONDS:-60}
streams=500

# shellcheck source=tools/serving.sh
source bench/tools/serving.sh
# shellcheck source=tools/bench_row.sh
source bench/tools/bench_row.sh

scripts/build --target main bench_seed_signed_in bench_time_retrieval fake-model-service >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 4 * streams + 1024)); then
  echo "chat answers: $streams streams need $((4 * streams + 1024)) descriptors, the limit is $(ulimit -n)" >&2
  exit 1
fi

start_fake_model_service
start_database_and_main
cookie=$(SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port "$build_dir/bench/bench_seed_signed_in" --knowledge 1000)
base="http://127.0.0.1:$main_port"
result() { awk -v key="$1" '$1 == key { print $2 }' "$2"; }

echo "== chat answers: $questions questions in turn for a user with 1,000 chunks, the model answering at once;"
echo "   $(nproc) processors, load average $(cut -d" " -f1-3 /proc/loadavg)"
# Retrieval alone is timed before and after the answers, and the two runs averaged, so a change
# in the machine's load during the run weighs on both sides alike.
time_retrieval() {
  SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port "$build_dir/bench/bench_time_retrieval" \
    "$work/questions" "$questions" >>"$work/retrieval"
}
: >"$work/retrieval"
time_retrieval
node bench/tools/streams.mjs answers --base "$base" --cookie "$cookie" --results "$work/answers" \
  --questions "$work/questions"
time_retrieval
read -r retrieval_p50 retrieval_p99 < <(awk '{ p50 += $1; p99 += $2 } END { if (NR == 2) printf "%.1f %.1f\n", p50 / 2, p99 / 2 }' \
  "$work/retrieval")
[ -n "${retrieval_p99:-}" ] || { echo "chat answers: retrieval could not be timed" >&2; exit 1; }
for key in first close; do
  printf '  POST to %-13s p50 %8s ms  p99 %8s ms\n' "$([ $key = first ] && echo chat_message || echo close_stream)" \
    "$(result "${key}_p50_ms" "$work/answers")" "$(result "${key}_p99_ms" "$work/answers")"
done
printf '  retrieval alone        p50 %8s ms  p99 %8s ms  (before and after: %s)\n' "$retrieval_p50" "$retrieval_p99" \
  "$(awk '{ printf "%s%s/%s ms", (NR > 1 ? ", " : ""), $1, $2 }' "$work/retrieval")"
share=$(awk -v r="$retrieval_p50" -v c="$(result close_p50_ms "$work/answers")" 'BEGIN { printf "%.0f%%", 100 * r / c }')
echo "  retrieval's share of the time to close_stream (p50): $share"
bench_row "chat answer, POST to first chat_message p50 ms (1,000 chunks)" "$(result first_p50_ms "$work/answers")" "" "" "" ""
bench_row "chat answer, POST to first chat_message p99 ms" "$(result first_p99_ms "$work/answers")" "" "" "" ""
bench_row "chat answer, POST to close_stream p50 ms (reference retrieval alone)" \
  "$(result close_p50_ms "$work/answers")" "$retrieval_p50" "$share" "" ""
bench_row "chat answer, POST to close_stream p99 ms (reference retrieval alone)" \
  "$(result close_p99_ms "$work/answers")" "$retrieval_p99" "" "" ""

# --- many answers held open: main again, on a model service that writes slowly. Retrieval over
# 1,000 chunks takes over a second, so 500 answers would need minutes to open; the user here has
# 100 chunks, in a database of its own, so all are open together well within the hold.
stop_main
kill "$db_pid"
wait "$db_pid" 2>/dev/null || true
start_database held-db
start_fake_model_service --stream-over "/chat/completions=$((hold * 1000))"
start_main
cookie=$(SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port "$build_dir/bench/bench_seed_signed_in" --knowledge 100)
base="http://127.0.0.1:$main_port"
for path in /chat /chat/sidebar; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$base$path")
  [ "$status" = 200 ] || { echo "chat answers: $path answered $status" >&2; exit 1; }
done
sleep 1
before_kb=$(rss_kb "$main_pid")
echo "== chat answers: $streams answer streams at once for a user with 100 chunks, each answer spread over ${hold} s;"
echo "   main RSS before $(mb "$before_kb")"
# main retrieves a few answers at a time, so the heads come over a while; each answer then lasts
# the hold, so all are open together once the last has its head.
node bench/tools/streams.mjs hold --base "$base" --cookie "$cookie" --results "$work/held" --hold "$hold" \
  --chats "$streams" 2>&1 &
held_pid=$!
peak_kb=$(peak_rss_while "$held_pid" "$main_pid")
wait "$held_pid"
wait_until_idle "$main_pid"
after_kb=$(rss_kb "$main_pid")
printf '  %s of %s failed, %s open at once; open p50 %s ms, p99 %s ms; %s keep-alives, longest quiet %s ms\n' \
  "$(result answer.failed "$work/held")" "$(result answer.streams "$work/held")" "$(result answer.most_open "$work/held")" \
  "$(result answer.open_p50_ms "$work/held")" "$(result answer.open_p99_ms "$work/held")" \
  "$(result answer.keep_alives "$work/held")" "$(result answer.max_gap_ms "$work/held")"
growth=$(awk -v a="$after_kb" -v b="$before_kb" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }')
echo "  main RSS before $(mb "$before_kb"), peak $(mb "$peak_kb"), after $(mb "$after_kb") ($growth)"
bench_row "chat answer streams, $streams held ${hold} s with keep-alives, failed" "$(result answer.failed "$work/held")" \
  "" "" "0" "$(met_if "$(result answer.failed "$work/held") == 0 && $(result answer.streams "$work/held") == $streams")"
bench_row "chat answer streams, most open at once" "$(result answer.most_open "$work/held")" "" "" ">= $streams" \
  "$(met_if "$(result answer.most_open "$work/held") >= $streams")"
bench_row "chat answer streams, main RSS peak with $streams open" "$(mb "$peak_kb")" "$(mb "$before_kb")" "" "" ""
bench_row "chat answer streams, main RSS after (reference before)" "$(mb "$after_kb")" "$(mb "$before_kb")" "$growth" "" ""
