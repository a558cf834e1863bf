#!/bin/sh
# Starts the router with the example lab and opens the console on device 3; without a
# terminal it runs a short scripted tour instead. Everything it starts stops with it.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
run=$(mktemp -d "${TMPDIR:-/tmp}/qvl-demo.XXXXXX")
cleanup() {
  [ -n "${router:-}" ] && kill "$router" 2>/dev/null && wait "$router" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

cp -r "$here/lab/." "$run/"
export QVL_ROUTER="$run/router.sock" QVL_INI="$run/QVL.INI"
"$bin/qvlroute" --config "$QVL_INI" --socket "$QVL_ROUTER" 2>"$run/router.log" &
router=$!
i=0
while [ ! -S "$QVL_ROUTER" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done

if [ -t 0 ] && [ -t 1 ]; then
  echo "QVL demo lab: type commands for device 3 (HELP lists them), Ctrl-D to leave."
  "$bin/qvl" 3
else
  echo "QVL demo lab (scripted tour of device 3)"
  while read -r line; do
    printf '> %s\n' "$line"
    "$bin/qvl" 3 $line
  done <<'TOUR'
HELP
COPTIONS E=1
HELP REPORT
DOPTIONS
FOO
REPORT
ERRORS
COPTIONS A=1
BAR
COPTIONS E=0 A=0
TOUR
fi
