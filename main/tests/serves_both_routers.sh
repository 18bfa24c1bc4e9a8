#!/usr/bin/env bash
# serves_both_routers.sh PROGRAM TARGET STREAM: starts PROGRAM over a private in-memory database
# on a free port with INFO logging, and checks the start line (logged under TARGET before the port
# is bound) on the stream the program logs on (STREAM: "out" or "err"), that "/api/v1/live"
# reaches the JSON API and "/" the web router on the one listener, and that the other stream
# stays empty.
set -u
program=$1 target=$2 stream=$3
other=out
[ "$stream" = out ] && other=err
dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cd "$dir"
OPENAI_API_KEY=k SURREALDB_ADDRESS=memory SURREALDB_USERNAME=u SURREALDB_PASSWORD=p SURREALDB_NAMESPACE=n \
  SURREALDB_DATABASE=d HTTP_PORT=$port DATA_DIR="$dir/data" VELKA_LOG=info NO_COLOR=1 \
  "$program" >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/live" && break
  sleep 0.1
done
live=$(curl -s "http://127.0.0.1:$port/api/v1/live")
[ "$live" = '{"status":"ok"}' ] || { echo "live answered: $live"; cat "$dir/err" "$dir/out"; exit 1; }
ready=$(curl -s "http://127.0.0.1:$port/api/v1/ready")
[ "$ready" = '{"status":"ok","checks":{"db":"ok"}}' ] || { echo "ready answered: $ready"; exit 1; }
# A visitor is sent to sign in: only the web router answers so.
page=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$port/")
[ "$page" = "303 http://127.0.0.1:$port/signin" ] || { echo "/ answered: $page"; exit 1; }
grep -q " INFO $target: Starting server listening on 0.0.0.0:$port\$" "$dir/$stream" ||
  { echo "no start line for $target on std$stream"; cat "$dir/err" "$dir/out"; exit 1; }
[ ! -s "$dir/$other" ] || { echo "unexpected std$other:"; cat "$dir/$other"; exit 1; }
