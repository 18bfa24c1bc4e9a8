#!/usr/bin/env bash
# sweeps_uploads.sh PROGRAM STREAM: PROGRAM killed with SIGKILL while it receives an upload on
# "/api/v1/ingress" leaves the upload's temporary file named after its pid; the next start (its
# log lines on STREAM: "out" or "err") removes it, and keeps a live process's upload, a file of
# another name and a link named like a leftover, whose target is not followed.
set -u
program=$1 stream=$2
dir=$(mktemp -d)
pid="" live="" upload=""
stop() { [ -n "$1" ] && kill -KILL "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
trap 'stop "$upload"; stop "$pid"; stop "$live"; rm -rf "$dir"' EXIT
tmp="$dir/tmp"
mkdir -p "$tmp"
cd "$dir"

# Starts PROGRAM on a free port and waits for it to answer.
start() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  OPENAI_API_KEY=k OPENAI_BASE_URL=http://127.0.0.1:9 SURREALDB_ADDRESS=memory SURREALDB_USERNAME=u \
    SURREALDB_PASSWORD=p SURREALDB_NAMESPACE=n SURREALDB_DATABASE=d HTTP_PORT=$port DATA_DIR="$dir/data" \
    VELKA_LOG=info NO_COLOR=1 TMPDIR="$tmp" "$program" >"$dir/out$1" 2>"$dir/err$1" &
  pid=$!
  for _ in $(seq 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/live" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "the program exited first:"; cat "$dir/err$1" "$dir/out$1"; exit 1; }
    sleep 0.1
  done
  echo "the program did not answer:"; cat "$dir/err$1" "$dir/out$1"; exit 1
}

start 1
base="http://127.0.0.1:$port"
curl -s -o /dev/null -c jar -b jar --data-urlencode email=a@example.com --data-urlencode password=Secret123 \
  --data-urlencode timezone=UTC "$base/signup"
key=$(curl -s -c jar -b jar -X POST -H "HX-Request: true" "$base/set-api-key" |
  sed -n 's/.*value="\([a-z][a-z]_[0-9a-f]\{32\}\)".*/\1/p' | head -n 1)
[ -n "$key" ] || { echo "no API key issued"; cat "$dir/err1" "$dir/out1"; exit 1; }

# 9 MB at 1 MB/s: the program is killed while the file part is still arriving.
head -c 9000000 /dev/urandom >big.bin
curl -s -o /dev/null --limit-rate 1M -H "X-API-Key: $key" -F context=c -F category=k -F files=@big.bin \
  "$base/api/v1/ingress" &
upload=$!
killed=$pid
partial=""
for _ in $(seq 300); do
  partial=$(find "$tmp" -maxdepth 1 -name "velka-upload-$killed-??????" -size +1000k | head -n 1)
  [ -n "$partial" ] && break
  sleep 0.1
done
[ -n "$partial" ] || { echo "no upload temporary named after $killed:"; ls -A "$tmp"; exit 1; }
stop "$pid"
stop "$upload"
[ -f "$partial" ] || { echo "the killed upload left nothing"; exit 1; }

sleep 600 &
live=$!
echo part >"$tmp/velka-upload-$live-Ab12Cd"
echo foreign >"$tmp/.tmpCd34Ef"
echo outside >"$dir/outside"
ln -s "$dir/outside" "$tmp/velka-upload-$killed-Link00"

start 2
expected=$(printf '%s\n' ".tmpCd34Ef" "velka-upload-$killed-Link00" "velka-upload-$live-Ab12Cd" | sort | tr '\n' ' ')
left=$(ls -A "$tmp" | sort | tr '\n' ' ')
[ "$left" = "$expected" ] || { echo "left in the temporary folder: $left"; cat "$dir/err2" "$dir/out2"; exit 1; }
[ "$(cat "$dir/outside")" = outside ] || { echo "the link was followed"; exit 1; }
grep -qF "Removed 1 temporary files of ended uploads from $tmp" "$dir/${stream}2" ||
  { echo "no line for the removal on std$stream:"; cat "$dir/err2" "$dir/out2"; exit 1; }
exit 0
