#!/bin/sh
# Runs every benchmark binary of a release build, then the end-to-end measurements.
set -eu
build=${1:-build-release}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    bench_roundtrip | bench_setup | bench_web) "$b" ;;
    *) "$b" --benchmark_counters_tabular=true ;;
  esac
done
for s in "$here"/e2e/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$build"
done
