#!/usr/bin/env bash
# run_script.sh refuses|demo SIGNAL: checks scripts/run as a newcomer meets it, on the builds
# already made.
#   refuses  without a model service key it stops at once with the message naming OPENAI_API_KEY,
#            OPENAI_BASE_URL and --demo, and starts nothing
#   demo     `scripts/run --demo` on a free port says the answers are not from a real model,
#            answers /api/v1/live and says where Velka is and who becomes administrator; then
#            SIGNAL (TERM, or INT as Ctrl-C sends) to the script alone ends everything it started
set -u
mode=$1
signal=${2:-TERM}
root=${VELKA_SOURCE_DIR:?}
dir=$(mktemp -d)
group=""
trap '[ -n "$group" ] && kill -TERM -- "-$group" 2>/dev/null; sleep 0.5; [ -n "$group" ] && kill -KILL -- "-$group" 2>/dev/null; rm -rf "$dir"' EXIT
# A developer's own configuration in the checkout would change what a newcomer sees.
for f in "$root"/config.{toml,json,yaml,yml,ini,ron,json5}; do
  [ -f "$f" ] && { echo "skipped: $f exists"; exit 77; }
done
clean_env=(env -u OPENAI_API_KEY -u OPENAI_BASE_URL -u HTTP_PORT -u SURREALDB_ADDRESS -u DATA_DIR VELKA_RUN_PREBUILT=1)

case "$mode" in
refuses)
  "${clean_env[@]}" "$root/scripts/run" >"$dir/out" 2>"$dir/err" </dev/null
  status=$?
  [ "$status" -eq 1 ] || { echo "exit status $status, not 1"; cat "$dir/err"; exit 1; }
  for expected in "no model service key is configured" "OPENAI_API_KEY=sk-... scripts/run" \
                  "OPENAI_BASE_URL=http://127.0.0.1:11434/v1" "scripts/run --demo"; do
    grep -qF -- "$expected" "$dir/err" || { echo "message lacks: $expected"; cat "$dir/err"; exit 1; }
  done
  [ ! -s "$dir/out" ] || { echo "unexpected standard output:"; cat "$dir/out"; exit 1; }
  ;;
demo)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # In a session of its own, with SIGINT as a terminal's foreground job has it (a background job
  # of this script would inherit it ignored).
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.setsid(); os.execvp(sys.argv[1], sys.argv[1:])' \
    "${clean_env[@]}" HTTP_PORT="$port" DATA_DIR="$dir/data" "$root/scripts/run" --demo \
    >"$dir/out" 2>"$dir/err" </dev/null &
  group=$!
  live=""
  for _ in $(seq 1 200); do
    live=$(curl -s "http://127.0.0.1:$port/api/v1/live") && [ -n "$live" ] && break
    kill -0 "$group" 2>/dev/null || break
    sleep 0.1
  done
  [ "$live" = '{"status":"ok"}' ] || { echo "live answered: '$live'"; cat "$dir/err"; exit 1; }
  grep -q "DEMO MODE: answers come from a fake model service at http://127.0.0.1:[0-9]*.*, not from a real model" "$dir/err" ||
    { echo "no demo notice"; cat "$dir/err"; exit 1; }
  [ -d "$dir/data/surrealdb" ] || { echo "the local database was not started below DATA_DIR"; exit 1; }
  for expected in "run: Velka is at http://127.0.0.1:$port" "run: the first account to sign up becomes the administrator."; do
    for _ in $(seq 1 50); do grep -qxF -- "$expected" "$dir/err" && break; sleep 0.1; done
    grep -qxF -- "$expected" "$dir/err" || { echo "no line: $expected"; cat "$dir/err"; exit 1; }
  done
  [ "$(pgrep -c -g "$group")" -gt 3 ] || { echo "not everything is running:"; pgrep -a -g "$group"; exit 1; }
  # The script alone receives the signal; what it started must end with it.
  kill "-$signal" "$group"
  for _ in $(seq 1 50); do
    pgrep -g "$group" >/dev/null || break
    sleep 0.1
  done
  if pgrep -g "$group" >/dev/null; then echo "still running after stop:"; pgrep -a -g "$group"; exit 1; fi
  group=""
  ;;
*) echo "usage: run_script.sh refuses|demo [TERM|INT]"; exit 2 ;;
esac
