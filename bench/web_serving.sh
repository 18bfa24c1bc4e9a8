#!/usr/bin/env bash
# Web serving benchmark of `main`, run by scripts/bench.
#
# 1. /assets/htmx.min.js with Accept-Encoding: gzip over keep-alive at 64 connections, against
#    Debian's nginx serving the same precompressed file (gzip_static) on this machine in this
#    run; the goal is at least 80% of nginx's requests per second.
# 2. GET "/" at 64 connections as a visitor and as a signed-in user whose dashboard shows 1,000
#    contents and 200 unfinished tasks, beside a signed-in page that answers 501, or once every
#    page is built a signed-in unknown path (the shell's floor: session, user, the counted visit
#    and the error page, nothing of its own): requests per second, p50/p99
#    latency, and the resident memory of `main` idle and under that load (goals: the dashboard at
#    least 0.8x the floor's requests per second; idle under 40 MB; the database host is a separate
#    process and not counted).
#
# Needs wrk and nginx; installs them with apt when missing. Everything started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${VELKA_BUILD_DIR:-build}
connections=64
threads=4
duration=${WEB_BENCH_DURATION:-10s}

# shellcheck source=tools/serving.sh
source bench/tools/serving.sh
# shellcheck source=tools/bench_row.sh
source bench/tools/bench_row.sh

install_tools wrk nginx
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
scripts/build --target main bench_seed_signed_in >/dev/null

assets="$build_dir/html-router/assets"
[ -f "$assets/htmx.min.js" ] && [ -f "$assets/htmx.min.js.gz" ] || { echo "no $assets/htmx.min.js(.gz)" >&2; exit 1; }

# --- database host and main
start_database_and_main

# --- nginx with the same two files
mkdir -p "$work/nginx/www/assets" "$work/nginx/temp"
cp "$assets/htmx.min.js" "$assets/htmx.min.js.gz" "$work/nginx/www/assets/"
nginx_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  types { text/javascript js; }
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    location /assets/ { gzip_static on; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for_http "http://127.0.0.1:$nginx_port/assets/htmx.min.js" "$nginx_pid" "nginx" "$work/nginx/stdout.log"

idle_kb=$(rss_kb "$main_pid")

# Both must answer the compressed file, or the comparison says nothing.
gzip_header=(-H "Accept-Encoding: gzip")
gz_size=$(stat -c %s "$assets/htmx.min.js.gz")
for server in "main:$main_port" "nginx:$nginx_port"; do
  name=${server%%:*} port=${server#*:}
  headers=$(curl -s -D - -o "$work/$name.body" "${gzip_header[@]}" "http://127.0.0.1:$port/assets/htmx.min.js")
  size=$(stat -c %s "$work/$name.body")
  grep -qi '^content-encoding: gzip' <<<"$headers" && [ "$size" -eq "$gz_size" ] ||
    { echo "$name does not answer the gzip file ($size bytes, $gz_size expected):" >&2; echo "$headers" >&2; exit 1; }
done

echo "== web serving: /assets/htmx.min.js, Accept-Encoding: gzip ($gz_size bytes), keep-alive,"
echo "   wrk -c$connections -t$threads -d$duration, $(nproc) processors, load average $(cut -d" " -f1-3 /proc/loadavg)"
# The machine is shared, so the two servers take turns for a few rounds and each keeps its median.
rounds=${WEB_BENCH_ROUNDS:-3}
asset_peak_kb=0
for server in "main:$main_port" "nginx:$nginx_port"; do
  name=${server%%:*} port=${server#*:}
  wrk -c"$connections" -t"$threads" -d2s "${gzip_header[@]}" "http://127.0.0.1:$port/assets/htmx.min.js" >/dev/null
done
for round in $(seq 1 "$rounds"); do
  for server in "main:$main_port" "nginx:$nginx_port"; do
    name=${server%%:*} port=${server#*:}
    url="http://127.0.0.1:$port/assets/htmx.min.js"
    if [ "$name" = main ]; then
      run_wrk "$work/$name-$round.wrk" "$url" "${gzip_header[@]}" &
      peak=$(peak_rss_while $! "$main_pid")
      wait $!
      ((peak > asset_peak_kb)) && asset_peak_kb=$peak
    else
      run_wrk "$work/$name-$round.wrk" "$url" "${gzip_header[@]}"
    fi
  done
done
# The round whose requests per second is the median, for each server.
median_round() {
  local name=$1 round
  for round in $(seq 1 "$rounds"); do echo "$(rps_of "$work/$name-$round.wrk") $round"; done |
    sort -n | awk '{ line[NR] = $2 } END { print line[int((NR + 1) / 2)] }'
}
all_rps() { local round; for round in $(seq 1 "$rounds"); do printf '%s ' "$(rps_of "$work/$1-$round.wrk")"; done; }
cp "$work/main-$(median_round main).wrk" "$work/main.wrk"
cp "$work/nginx-$(median_round nginx).wrk" "$work/nginx.wrk"
echo "  rounds of main:  $(all_rps main)"
echo "  rounds of nginx: $(all_rps nginx)"
echo "  medians:"
main_rps=$(rps_of "$work/main.wrk")
nginx_rps=$(rps_of "$work/nginx.wrk")
ratio=$(awk -v a="$main_rps" -v b="$nginx_rps" 'BEGIN { printf "%.1f", 100 * a / b }')
met=$(awk -v r="$ratio" 'BEGIN { print (r >= 80 ? "met" : "MISSED") }')
printf '  main   %10s req/s  p99 %s\n' "$main_rps" "$(p99_of "$work/main.wrk")"
problems_of "$work/main.wrk"
printf '  nginx  %10s req/s  p99 %s\n' "$nginx_rps" "$(p99_of "$work/nginx.wrk")"
problems_of "$work/nginx.wrk"
echo "  main / nginx = $ratio% (goal >= 80%): $met"
bench_row "web serving, htmx.min.js gzip, req/s (reference nginx)" "$main_rps" "$nginx_rps" "$ratio%" ">= 80%" "$met"
echo "  main RSS under this load: $(mb "$asset_peak_kb") (peak)"

# --- pages
cookie=$(SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port "$build_dir/bench/bench_seed_signed_in" --dashboard)
page_url="http://127.0.0.1:$main_port/"
# The floor: the first signed-in page that is still the not-built answer.
floor_url=""
for path in /admin /account /search /knowledge /content /chat; do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$main_port$path")" = 501 ]; then
    floor_url="http://127.0.0.1:$main_port$path"
    break
  fi
done
# Once every page is built, a signed-in path no route defines does the same work: session, user,
# the counted visit and the error page, nothing of its own.
if [ -z "$floor_url" ]; then
  path=/floor-of-the-shell-no-such-page
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$main_port$path")" = 404 ] &&
    floor_url="http://127.0.0.1:$main_port$path"
fi

echo "== web serving: GET / at $connections connections (wrk -t$threads -d$duration)"
echo "   signed-in: the dashboard of a user with 1,000 contents and 200 unfinished tasks;"
echo "   floor: ${floor_url:-none}, the signed-in 501 (or unknown path 404) answer, same run"
wrk -c"$connections" -t"$threads" -d2s "$page_url" >/dev/null  # warm-up
targets=("visitor $page_url" "signed-in $page_url")
[ -n "$floor_url" ] && targets+=("floor $floor_url")
for target in "${targets[@]}"; do
  who=${target%% *} url=${target#* }
  extra=()
  [ "$who" != visitor ] && extra=(-H "Cookie: $cookie")
  status=$(curl -s -o /dev/null -w '%{http_code}' "${extra[@]}" "$url")
  run_wrk "$work/page-$who.wrk" "$url" "${extra[@]}" &
  peak=$(peak_rss_while $! "$main_pid")
  wait $!
  printf '  %-9s (%s) %10s req/s  p50 %-9s p99 %-9s main RSS under load %s (peak)\n' "$who" "$status" \
    "$(rps_of "$work/page-$who.wrk")" "$(p50_of "$work/page-$who.wrk")" "$(p99_of "$work/page-$who.wrk")" "$(mb "$peak")"
  problems_of "$work/page-$who.wrk" | grep -v Non-2xx || true
  bench_row "web serving, GET / as $who ($status), req/s" "$(rps_of "$work/page-$who.wrk")" "" "" "" ""
done
if [ -n "$floor_url" ]; then
  dashboard_ratio=$(awk -v a="$(rps_of "$work/page-signed-in.wrk")" -v b="$(rps_of "$work/page-floor.wrk")" \
    'BEGIN { printf "%.2f", a / b }')
  dashboard_met=$(awk -v r="$dashboard_ratio" 'BEGIN { print (r >= 0.8 ? "met" : "MISSED") }')
  echo "  dashboard / floor = ${dashboard_ratio}x (goal >= 0.8x): $dashboard_met"
  bench_row "web serving, GET / signed in, req/s (reference the signed-in floor)" \
    "$(rps_of "$work/page-signed-in.wrk")" "$(rps_of "$work/page-floor.wrk")" "${dashboard_ratio}x" ">= 0.8x" "$dashboard_met"
fi
sleep 2
after_kb=$(rss_kb "$main_pid")
idle_met=$(awk -v kb="$idle_kb" 'BEGIN { print (kb < 40 * 1024 ? "met" : "MISSED") }')
echo "  main RSS idle at start: $(mb "$idle_kb") (goal < 40 MB, database host excluded): $idle_met"
bench_row "web serving, main RSS idle at start" "$(mb "$idle_kb")" "" "" "< 40 MB" "$idle_met"
echo "  main RSS idle after the loads: $(mb "$after_kb")"
