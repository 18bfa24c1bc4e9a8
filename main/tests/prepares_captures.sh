#!/usr/bin/env bash
# prepares_captures.sh PROGRAM: starts PROGRAM with a temporary folder holding what a capture
# killed with its process leaves behind (a browser profile and a screenshot file named after
# the dead pid) beside those of a live process, and checks that start-up removes the first and
# keeps the second, and that it warns once about Chromium's sandbox exactly when run as root.
set -u
program=$1
dir=$(mktemp -d)
pid="" live=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$live" ] && kill "$live" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
tmp="$dir/tmp"
mkdir -p "$tmp"
dead=$(sh -c 'echo $$')
mkdir -p "$tmp/velka-chromium-$dead-Ab12Cd/Default"
echo cookies >"$tmp/velka-chromium-$dead-Ab12Cd/Default/Cookies"
printf '\377\330\377' >"$tmp/velka-screenshot-$dead-Ef34Gh"
sleep 600 &
live=$!
mkdir "$tmp/velka-chromium-$live-Ij56Kl"
cd "$dir"
OPENAI_API_KEY=k SURREALDB_ADDRESS=memory SURREALDB_USERNAME=u SURREALDB_PASSWORD=p SURREALDB_NAMESPACE=n \
  SURREALDB_DATABASE=d HTTP_PORT=0 DATA_DIR="$dir/data" VELKA_LOG=info NO_COLOR=1 TMPDIR="$tmp" \
  "$program" >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 600); do
  grep -qF "Starting worker process" "$dir/err" && break
  kill -0 "$pid" 2>/dev/null || { echo "the program exited first:"; cat "$dir/err"; exit 1; }
  sleep 0.1
done
grep -qF "Starting worker process" "$dir/err" || { echo "the worker did not start:"; cat "$dir/err"; exit 1; }
left=$(cd "$tmp" && ls -A | sort | tr '\n' ' ')
[ "$left" = "velka-chromium-$live-Ij56Kl " ] || { echo "left in the temporary folder: $left"; cat "$dir/err"; exit 1; }
warning="WARN ingestion_pipeline::utils::url_text_retrieval: Running as root: Chromium captures web pages without its sandbox. Run the program as an unprivileged user to keep the sandbox."
count=$(grep -cF -- "$warning" "$dir/err")
expected=0
[ "$(id -u)" -eq 0 ] && expected=1
[ "$count" -eq "$expected" ] || { echo "sandbox warning $count times, expected $expected:"; cat "$dir/err"; exit 1; }
exit 0
