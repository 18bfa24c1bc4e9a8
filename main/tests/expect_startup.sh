#!/usr/bin/env bash
# expect_startup.sh PROGRAM STREAM LINE...: runs PROGRAM in an empty directory until the stream
# it logs on (STREAM: "out" or "err") holds every LINE (as the end of a log line), then stops it.
# Fails when the program exits first or the lines do not all appear within 60 seconds.
set -u
program=$1 stream=$2
shift 2
dir=$(mktemp -d)
"$program" >"$dir/out" 2>"$dir/err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 600); do
  missing=0
  for line in "$@"; do
    grep -qF -- "$line" "$dir/$stream" || { missing=1; break; }
  done
  [ "$missing" -eq 0 ] && exit 0
  kill -0 "$pid" 2>/dev/null || { echo "the program exited first:"; cat "$dir/err" "$dir/out"; exit 1; }
  sleep 0.1
done
echo "std$stream lacks one of: $*"
cat "$dir/$stream"
exit 1
