#!/usr/bin/env bash
# server_thread_ends.sh MAIN PRELOAD: the server thread of MAIN cannot start runtime B's threads
# (PRELOAD refuses them, as at a thread limit): the end is logged with its reason, and the process
# does not abort but goes on running its worker.
set -u
program=$1 preload=$2
processors=$(getconf _NPROCESSORS_ONLN)
# With one processor runtime B starts no thread of its own, so there is nothing to refuse.
[ "$processors" -gt 1 ] || { echo "skipped: one processor"; exit 77; }
dir=$(mktemp -d)
cd "$dir"
# Runtime A's pool is the initial thread's first threads, one per processor; the server thread
# comes next.
LD_PRELOAD="$preload" VELKA_REFUSE_THREADS_IN=main VELKA_REFUSE_THREADS_OF=$((processors + 1)) \
  OPENAI_API_KEY=k OPENAI_BASE_URL=http://127.0.0.1:9 SURREALDB_ADDRESS=memory SURREALDB_USERNAME=u \
  SURREALDB_PASSWORD=p SURREALDB_NAMESPACE=n SURREALDB_DATABASE=d HTTP_PORT=0 NO_COLOR=1 VELKA_LOG=info \
  "$program" >"$dir/out" 2>"$dir/err" &
pid=$!
cleanup() { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
seen() { grep -qF -- "$1" "$dir/err"; }
for _ in $(seq 600); do
  seen "Server thread panicked" && seen "Starting worker process" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
seen "ERROR main: Server thread panicked: Any { .. } reason=\"" ||
  { echo "no logged end of the server thread:"; cat "$dir/err"; exit 1; }
seen "INFO main: Starting worker process" || { echo "the worker did not start:"; cat "$dir/err"; exit 1; }
# An abort follows the thread's end at once; give it ample time to show.
for _ in $(seq 20); do
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "the process ended with $? instead of running its worker:"; cat "$dir/err"; exit 1; }
  sleep 0.1
done
grep -q "fatal error" "$dir/err" && { echo "a fatal error was reported:"; cat "$dir/err"; exit 1; }
exit 0
