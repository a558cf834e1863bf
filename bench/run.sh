#!/bin/sh
# Runs every benchmark binary of a release build, then the end-to-end measurements, and
# ends with the summary: one line per goal,
#   ratio: NAME VALUE goal OP TARGET met|missed
# The goal lines the programs print are held back for the summary.
set -eu
build=${1:-build-release}
here=$(cd "$(dirname "$0")" && pwd)
goals=$(mktemp)
trap 'rm -f "$goals"' EXIT
run() {
  # The program's status survives the filter; its goal lines go to the summary.
  { s=0; "$@" || s=$?; echo "exit $s" >&3; } 3>"$goals.status" | while IFS= read -r line; do
    case "$line" in
      ratio:*) echo "$line" >>"$goals" ;;
      *) echo "$line" ;;
    esac
  done
  read -r _ status <"$goals.status"
  rm -f "$goals.status"
  [ "$status" = 0 ] || echo "   ($1 ended with status $status)"
}
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    bench_path | bench_scale | bench_setup | bench_gateway | bench_recorder | bench_recorder_scale | bench_web | bench_mqtt | bench_client) run "$b" ;;
    *) run "$b" --benchmark_counters_tabular=true ;;
  esac
done
for s in "$here"/e2e/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  run "$s" "$build"
done
echo "== summary"
cat "$goals"
