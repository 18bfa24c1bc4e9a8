#!/usr/bin/env bash
# starts_without_thread_cache.sh PROGRAM: the program runs with glibc's per-thread cache of freed
# blocks turned off unless the caller chose its size, and the database host it starts gets the
# GLIBC_TUNABLES it was given, not the program's own.
set -u
program=$1
dir=$(mktemp -d)
pid=
stop() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; pid=; }
trap 'stop; rm -rf "$dir"' EXIT
failures=0
fail() { echo "$case: $*"; failures=$((failures + 1)); }

# Runs the program with GLIBC_TUNABLES set to $1 ("-" leaves it unset) until it has started its
# database host; sets pid and child.
start() {
  local tunables=(env --unset=GLIBC_TUNABLES)
  [ "$1" != - ] && tunables=(env GLIBC_TUNABLES="$1")
  "${tunables[@]}" OPENAI_API_KEY=k SURREALDB_ADDRESS=memory SURREALDB_USERNAME=u SURREALDB_PASSWORD=p \
    SURREALDB_NAMESPACE=n SURREALDB_DATABASE=d HTTP_PORT=0 "$program" >"$dir/out" 2>"$dir/err" &
  pid=$!
  child=
  for _ in $(seq 600); do
    child=$(cat /proc/"$pid"/task/*/children 2>/dev/null | tr -s ' ' '\n' | grep -m1 .)
    # Once it runs the database host, not a copy of the program between fork and exec.
    [ -n "$child" ] && [ "$(readlink "/proc/$child/exe")" != "$(readlink "/proc/$pid/exe")" ] && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$dir/err"; return 1; }
    sleep 0.1
  done
  return 1
}
# The environment a process started with, one variable a line (glibc cuts GLIBC_TUNABLES at
# its colons as it reads it, so its settings show as lines of their own).
environment_of() { tr '\0' '\n' <"/proc/$1/environ"; }

# given tunables | the program started with its cache off | what the database host gets ("-": none)
while IFS='|' read -r given cache_off host_gets; do
  case="GLIBC_TUNABLES ${given}"
  start "$given" || { fail "did not start"; stop; continue; }
  if environment_of "$pid" | grep -qx 'glibc.malloc.tcache_count=0\|GLIBC_TUNABLES=glibc.malloc.tcache_count=0'; then
    [ "$cache_off" = yes ] || fail "the program turned the cache off against the caller's choice"
  else
    [ "$cache_off" = no ] || fail "the program runs with the cache on"
  fi
  host=$(environment_of "$child" | grep '^GLIBC_TUNABLES=' || echo -)
  [ "$host" = "$host_gets" ] || fail "the database host got '$host', not '$host_gets'"
  environment_of "$child" | grep -q '^VELKA_GIVEN' && fail "the database host got the program's own record"
  stop
done <<'CASES'
-|yes|-
glibc.malloc.mmap_threshold=65536|yes|GLIBC_TUNABLES=glibc.malloc.mmap_threshold=65536
glibc.malloc.tcache_count=3|no|GLIBC_TUNABLES=glibc.malloc.tcache_count=3
CASES
exit $((failures > 0))
