#!/usr/bin/env bash
# JSON API ingress benchmark of `main`, run by scripts/bench: POST /api/v1/ingress at 16
# connections with a text only and with a 5 MB file (the same bytes each time, so after the first
# request the file is streamed to its temporary file, hashed and found stored). Prints requests
# per second, p50 and p99, and main's peak RSS; goal: a file is never held whole, so the peak grows
# by less than the file's size per concurrent upload.
#
# Needs wrk; installs it with apt when missing. Everything started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELKA_BUILD_DIR:-build}
connections=16
threads=4
duration=${API_BENCH_DURATION:-5s}
file_bytes=$((5 * 1000 * 1000))

# shellcheck source=tools/serving.sh
source bench/tools/serving.sh
# shellcheck source=tools/bench_row.sh
source bench/tools/bench_row.sh

install_tools wrk
scripts/build --target main bench_seed_signed_in >/dev/null
start_database_and_main
api_key=$(SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port "$build_dir/bench/bench_seed_signed_in" --api-key)

boundary=BenchBoundary
python3 - "$work" "$boundary" "$file_bytes" <<'PY'
import os, sys
work, boundary, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
def part(name, value, file_name=None):
    head = f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"'
    if file_name:
        head += f'; filename="{file_name}"\r\nContent-Type: application/octet-stream'
    return head.encode() + b'\r\n\r\n' + value + b'\r\n'
fields = part("context", b"benchmark") + part("category", b"bench")
end = f'--{boundary}--\r\n'.encode()
with open(f"{work}/text.body", "wb") as out:
    out.write(fields + part("content", b"A short note submitted through the API.") + end)
with open(f"{work}/file.body", "wb") as out:
    out.write(fields + part("files", os.urandom(size), "report.bin") + end)
PY

post() {
  local body=$1
  curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-API-Key: $api_key" \
    -H "Content-Type: multipart/form-data; boundary=$boundary" --data-binary "@$body" \
    "http://127.0.0.1:$main_port/api/v1/ingress"
}
for kind in text file; do
  status=$(post "$work/$kind.body")
  [ "$status" = 200 ] || { echo "ingress of the $kind body answered $status" >&2; cat "$work/main.log" >&2; exit 1; }
done

p50_of() { awk '$1 == "50%" {print $2}' "$1"; }
idle_kb=$(rss_kb "$main_pid")
echo "== api ingress: POST /api/v1/ingress, wrk -c$connections -t$threads -d$duration, $(nproc) processors,"
echo "   load average $(cut -d" " -f1-3 /proc/loadavg); main RSS idle $(mb "$idle_kb")"
for kind in text file; do
  CONTENT_TYPE="multipart/form-data; boundary=$boundary" API_KEY=$api_key BODY_FILE="$work/$kind.body" \
    run_wrk "$work/$kind.wrk" "http://127.0.0.1:$main_port/api/v1/ingress" -s bench/tools/post_body.lua &
  peak=$(peak_rss_while $! "$main_pid")
  wait $!
  printf '  %-4s %10s req/s  p50 %-9s p99 %-9s main RSS peak %s\n' "$kind" "$(rps_of "$work/$kind.wrk")" \
    "$(p50_of "$work/$kind.wrk")" "$(p99_of "$work/$kind.wrk")" "$(mb "$peak")"
  problems_of "$work/$kind.wrk"
  bench_row "api ingress, $kind, req/s" "$(rps_of "$work/$kind.wrk")" "" "" "" ""
  if [ "$kind" = file ]; then
    growth_kb=$((peak - idle_kb))
    per_upload=$(awk -v kb="$growth_kb" -v n="$connections" 'BEGIN { printf "%.1f", kb / 1024 / n }')
    met=$(awk -v kb="$growth_kb" -v n="$connections" -v size="$file_bytes" \
      'BEGIN { print (kb * 1024 / n < size ? "met" : "MISSED") }')
    echo "  growth over idle per concurrent upload: $per_upload MB (goal < $((file_bytes / 1000000)) MB): $met"
    bench_row "api ingress, RSS growth per concurrent 5 MB upload, MB" "$per_upload" "" "" \
      "< $((file_bytes / 1000000)) MB" "$met"
  fi
done
