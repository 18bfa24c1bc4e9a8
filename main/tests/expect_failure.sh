#!/usr/bin/env bash
# expect_failure.sh PROGRAM STATUS LINE: runs PROGRAM in an empty directory and checks that it
# exits with STATUS, writes LINE to standard error and nothing to standard output.
set -u
program=$1 status=$2 line=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
# A program that should stop but serves on is a failure too, not a hang.
timeout 60 "$program" >"$dir/out" 2>"$dir/err"
got=$?
[ "$got" -eq "$status" ] || { echo "exit status $got, expected $status"; cat "$dir/err"; exit 1; }
grep -qxF -- "$line" "$dir/err" || { echo "standard error lacks: $line"; cat "$dir/err"; exit 1; }
[ ! -s "$dir/out" ] || { echo "unexpected standard output:"; cat "$dir/out"; exit 1; }
