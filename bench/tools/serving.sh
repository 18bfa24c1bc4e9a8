# Helpers of the serving benchmarks (bench/*.sh source this file): processes started and a work
# folder removed on exit, free ports, waiting for a start, wrk runs and their figures, RSS, and
# starting the database host, `main` and the fake model service.
# The sourcing script sets `connections`, `threads` and `duration` before calling run_wrk.

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# install_tools TOOL...: installs the missing ones with apt.
install_tools() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { as_root apt-get update >/dev/null && as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velka-web-bench.XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits until the file holds a line matching the pattern, or the process has died.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  for _ in $(seq 1 300); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$what exited early:" >&2; cat "$file" >&2; return 1; }
    sleep 0.1
  done
  echo "$what did not start in 30 s:" >&2
  cat "$file" >&2
  return 1
}

wait_for_http() {
  local url=$1 pid=$2 what=$3 log=$4
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$url" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$what exited early:" >&2; cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "$what did not answer in 30 s" >&2
  return 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f MB", kb / 1024 }'; }

# Runs wrk; prints its report into the given file.
run_wrk() {
  local out=$1 url=$2
  shift 2
  wrk -c"$connections" -t"$threads" -d"$duration" --latency "$@" "$url" >"$out"
}
rps_of() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99_of() { awk '$1 == "99%" {print $2}' "$1"; }
p50_of() { awk '$1 == "50%" {print $2}' "$1"; }
# Socket errors and non-2xx/3xx counts, when wrk reported any.
problems_of() { grep -E '^ +(Socket errors|Non-2xx)' "$1" | sed 's/^ */  /' || true; }

# Samples main's VmRSS while a process runs; prints the highest value seen.
peak_rss_while() {
  local watched=$1 main_pid=$2 peak=0 now
  while kill -0 "$watched" 2>/dev/null; do
    now=$(rss_kb "$main_pid")
    ((now > peak)) && peak=$now
    sleep 0.2
  done
  echo "$peak"
}

# Waits until the process has used less than 2% of a processor over a second (30 s at most), so
# a figure taken then is not of work still under way.
wait_until_idle() {
  local pid=$1 before now
  for _ in $(seq 30); do
    before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sleep 1
    now=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    (((now - before) * 100 < 2 * $(getconf CLK_TCK))) && return 0
  done
}

# Starts `dbhost serve` over a folder of the work folder and `main` (from build_dir) on it, and
# waits until main answers. Sets db_address, main_port and main_pid.
start_database_and_main() {
  start_database
  start_main
}

# Starts `dbhost serve` over the folder NAME ("db" unless given) of the work folder; sets
# db_address and db_pid.
start_database() {
  local name=${1:-db}
  export SURREALDB_USERNAME=root SURREALDB_PASSWORD=bench-root-password
  export SURREALDB_NAMESPACE=bench SURREALDB_DATABASE=bench OPENAI_API_KEY=x
  mkdir -p "$work/$name"
  dbhost/bin/dbhost serve --bind 127.0.0.1:0 --path "$work/$name" >"$work/${name}host.log" 2>&1 &
  db_pid=$!
  pids+=("$db_pid")
  wait_for_line "$work/${name}host.log" '^listening on ' "$db_pid" "dbhost"
  db_address=$(sed -n 's/^listening on //p' "$work/${name}host.log" | head -n1)
}

# Starts `main` on the database of the last start_database (again, after stop_main), on a free
# port, and waits until it answers. Sets main_port and main_pid.
start_main() {
  main_port=$(free_port)
  SURREALDB_ADDRESS="ws://$db_address" HTTP_PORT=$main_port DATA_DIR="$work/data" "$build_dir/main/main" \
    >>"$work/main.log" 2>&1 &
  main_pid=$!
  pids+=("$main_pid")
  wait_for_http "http://127.0.0.1:$main_port/api/v1/live" "$main_pid" "main" "$work/main.log"
}

stop_main() {
  kill "$main_pid" 2>/dev/null || true
  wait "$main_pid" 2>/dev/null || true
}

# Starts the fake model service of testing/ (built as fake-model-service) with the given options
# and points the `main` started after it there (OPENAI_BASE_URL).
start_fake_model_service() {
  local out="$work/fake-model-service.$((fake_runs = ${fake_runs:-0} + 1)).log"
  "$build_dir/testing/fake-model-service" "$@" >"$out" 2>&1 &
  local fake_pid=$!
  pids+=("$fake_pid")
  wait_for_line "$out" '^http://' "$fake_pid" "fake-model-service"
  OPENAI_BASE_URL=$(grep -m1 '^http://' "$out")
  export OPENAI_BASE_URL
}
