#!/usr/bin/env bash
# Load benchmark of `main`, run by scripts/bench. A signed-in user whose dashboard shows 1,000
# contents and 200 unfinished tasks and who has 1,000 chunks of knowledge holds at once:
#
# - 1,000 task status streams (GET /task/status-stream, the dashboard's tasks in turn) and
#   1,000 chat answer streams (a question each), for LOAD_HOLD_SECONDS (60 by default); the fake
#   model service spreads each answer over that time, so main keeps every stream open and sends
#   its keep-alives in the quiet parts;
# - meanwhile 10,000 requests of signed-in pages in turn over 64 kept-alive connections.
#
# Goals: no stream fails (each answers 200, sends no "error", stays open; every answer ends with
# its references and "close_stream"), no page answers other than 200, and main's resident memory
# once the load is over within 10% of before it (after one request of each page).
#
# The clients are bench/tools/streams.mjs (node). Everything started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELKA_BUILD_DIR:-build}
hold=${LOAD_HOLD_SECONDS:-60}
streams=${LOAD_STREAMS:-1000}
page_requests=10000
connections=64

# shellcheck source=tools/serving.sh
source bench/tools/serving.sh
# shellcheck source=tools/bench_row.sh
source bench/tools/bench_row.sh

scripts/build --target main bench_seed_signed_in fake-model-service >/dev/null

# Every stream is a connection in and, for an answer, one to the model service.
needed_fds=$((4 * streams + 1024))
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < needed_fds)); then
  echo "load: $streams streams of each kind need $needed_fds descriptors, the limit is $(ulimit -n)" >&2
  exit 1
fi

start_fake_model_service --stream-over "/chat/completions=$((hold * 1000))"
start_database_and_main
cookie=$(SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port "$build_dir/bench/bench_seed_signed_in" \
  --dashboard --knowledge 100 --task-ids "$work/task_ids")
base="http://127.0.0.1:$main_port"

pages="/ /content /knowledge /search?query=garden+river /chat /account /active-jobs /jobs/archive /ingress-form"
for path in $pages; do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$base$path")
  [ "$status" = 200 ] || { echo "load: $path answered $status" >&2; exit 1; }
done
sleep 1
before_kb=$(rss_kb "$main_pid")

echo "== load: $streams task status streams and $streams chat answer streams held ${hold} s at once,"
echo "   with $page_requests signed-in page requests at $connections connections meanwhile;"
echo "   $(nproc) processors, load average $(cut -d" " -f1-3 /proc/loadavg); main RSS before $(mb "$before_kb")"
node bench/tools/streams.mjs hold --base "$base" --cookie "$cookie" --results "$work/streams" --hold "$hold" \
  --task-ids "$work/task_ids" --tasks "$streams" --chats "$streams" --open-marker "$work/open" 2>&1 &
streams_pid=$!
peak_rss_while "$streams_pid" "$main_pid" >"$work/peak" &
peak_pid=$!
# Opening waits for each answer's retrieval, so it may take a while under this load.
until [ -f "$work/open" ]; do
  kill -0 "$streams_pid" 2>/dev/null || { wait "$streams_pid" || true; echo "load: the stream client failed" >&2; exit 1; }
  sleep 0.2
done

node bench/tools/streams.mjs pages --base "$base" --cookie "$cookie" --results "$work/pages" --paths "$pages" \
  --requests "$page_requests" --connections "$connections"
wait "$streams_pid"
wait "$peak_pid"
wait_until_idle "$main_pid"
after_kb=$(rss_kb "$main_pid")
peak_kb=$(cat "$work/peak")

result() { awk -v key="$1" '$1 == key { print $2 }' "$work/streams"; }

echo "  all $((2 * streams)) streams opened in $(result open_all_ms) ms"
for kind in task answer; do
  printf '  %-6s streams: %s of %s failed; open p50 %s ms, p99 %s ms; %s events, %s keep-alives, longest quiet %s ms\n' \
    "$kind" "$(result "$kind.failed")" "$(result "$kind.streams")" "$(result "$kind.open_p50_ms")" \
    "$(result "$kind.open_p99_ms")" "$(result "$kind.events")" "$(result "$kind.keep_alives")" "$(result "$kind.max_gap_ms")"
done
bench_row "load, task status streams held ${hold} s, failed of $streams" "$(result task.failed)" "" "" "0" \
  "$(met_if "$(result task.failed) == 0 && $(result task.streams) == $streams")"
bench_row "load, chat answer streams held ${hold} s, failed of $streams" "$(result answer.failed)" "" "" "0" \
  "$(met_if "$(result answer.failed) == 0 && $(result answer.streams) == $streams")"
bench_row "load, chat answer streams, open p99 ms (retrieval under load)" "$(result answer.open_p99_ms)" "" "" "" ""

page() { awk -v key="$1" '$1 == key { print $2 }' "$work/pages"; }
page_errors=$(($(page not_ok) + $(page failed)))
printf '  pages: %s requests in %s s, %s req/s, p50 %s ms, p99 %s ms; %s not 200, %s failed\n' "$(page requests)" \
  "$(page seconds)" "$(page per_second)" "$(page p50_ms)" "$(page p99_ms)" "$(page not_ok)" "$(page failed)"
bench_row "load, $page_requests signed-in pages at $connections connections beside the streams, errors" "$page_errors" \
  "" "" "0" "$(met_if "$page_errors == 0")"
bench_row "load, signed-in pages beside the streams, req/s" "$(page per_second)" "" "" "" ""

growth=$(awk -v a="$after_kb" -v b="$before_kb" 'BEGIN { printf "%+.1f%%", 100 * (a - b) / b }')
echo "  main RSS before $(mb "$before_kb"), peak $(mb "$peak_kb"), after $(mb "$after_kb") ($growth)"
bench_row "load, main RSS after the load (reference before)" "$(mb "$after_kb")" "$(mb "$before_kb")" "$growth" \
  "<= +10%" "$(met_if "$after_kb <= 1.1 * $before_kb")"
