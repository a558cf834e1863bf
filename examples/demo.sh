#!/bin/sh
# Starts the router with the example lab and opens the console on device 3; without a
# terminal it runs a short scripted tour instead. qvlrec records the lab meanwhile; its
# database, CSV and plot stay in $QVL_DEMO_OUT (default BUILD/demo). Everything it starts
# stops with it.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
run=$(mktemp -d "${TMPDIR:-/tmp}/qvl-demo.XXXXXX")
cleanup() {
  [ -n "${bridge:-}" ] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
  [ -n "${broker:-}" ] && kill "$broker" 2>/dev/null && wait "$broker" 2>/dev/null
  [ -n "${rec:-}" ] && kill "$rec" 2>/dev/null && wait "$rec" 2>/dev/null
  [ -n "${web:-}" ] && kill "$web" 2>/dev/null && wait "$web" 2>/dev/null
  [ -n "${router:-}" ] && kill "$router" 2>/dev/null && wait "$router" 2>/dev/null
  [ -n "${sim:-}" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
trap "exit 1" HUP INT PIPE TERM

cp -r "$here/lab/." "$run/"
export QVL_ROUTER="$run/router.sock" QVL_INI="$run/QVL.INI" QVL_PORTS="$run/ports"
# The lab's serial instruments: qvlsim links them as COM2, COM3 and COM4 and says "ready".
mkdir "$run/ports"
mkfifo "$run/sim.ready"
"$bin/qvlsim" --ports "$QVL_PORTS" "$run/lab.sim" >"$run/sim.ready" 2>"$run/sim.log" &
sim=$!
exec 3<"$run/sim.ready"
read -r ready <&3 || { echo "qvlsim did not start:"; cat "$run/sim.log"; exit 1; }
"$bin/qvlroute" --config "$QVL_INI" --socket "$QVL_ROUTER" 2>"$run/router.log" &
router=$!
i=0
while [ ! -S "$QVL_ROUTER" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done

# With MQTT=1 (make demo MQTT=1): a local mosquitto and the lab's bridge to it.
if [ "${MQTT:-0}" = 1 ] && command -v mosquitto >/dev/null; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n' "$port" >"$run/mosquitto.conf"
  [ "$(id -u)" -eq 0 ] && echo "user root" >>"$run/mosquitto.conf"
  mosquitto -c "$run/mosquitto.conf" 2>"$run/mosquitto.log" &
  broker=$!
  "$bin/qvlmqtt" --broker "127.0.0.1:$port" --site demo --allow READ,AREAD,SHOW 2>"$run/bridge.log" &
  bridge=$!
  echo "MQTT: watch the lab with   mosquitto_sub -h 127.0.0.1 -p $port -V 5 -t 'qvl/demo/#' -v"
  echo "      ask it with          $bin/qvl --mqtt 127.0.0.1:$port --site demo 3 READ Temp1"
fi
# The recorder samples the lab's channels while the tour or the console runs.
recdir=${QVL_DEMO_OUT:-$build/demo}
mkdir -p "$recdir"
recdir=$(cd "$recdir" && pwd)
rm -f "$recdir/records.db" "$recdir/records.db-wal" "$recdir/records.db-shm"
"$bin/qvlrec" record --db "$recdir/records.db" --every 0.2 3:Weight,Temp1,Temp2,Flow,Level 2>"$run/rec.log" &
rec=$!
# Stops the recorder (it writes what it holds), then exports and plots the recording.
finish_recording() {
  kill -TERM "$rec" && wait "$rec" || { echo "qvlrec:"; cat "$run/rec.log"; }
  rec=""
  "$bin/qvlrec" export --db "$recdir/records.db" --csv "$recdir/records.csv"
  "$bin/qvlrec" plot --db "$recdir/records.db" --png "$recdir/records.png" --channels Temp1,Temp2
  "$bin/qvlrec" stats --db "$recdir/records.db"
  echo "Recorded the lab: $recdir/records.db"
  echo "CSV: $recdir/records.csv"
  echo "PNG: $recdir/records.png"
}
# The dashboard: qvlweb on its default address, its trends from the recording; it
# prints the URL once it listens. Its tokens are the demo's own: one engineer's, in a
# token file in the demo's directory (0700), gone with it.
mkfifo "$run/web.ready"
webtoken=$("$bin/qvlweb" token add demo engineer --token-file "$run/web.token" 2>>"$run/web.log")
"$bin/qvlweb" --db "$recdir/records.db" --token-file "$run/web.token" ${QVL_WEB_LISTEN:+--listen "$QVL_WEB_LISTEN"} >"$run/web.ready" 2>>"$run/web.log" &
web=$!
exec 4<"$run/web.ready"
if read -r served <&4; then
  url=${served#qvlweb: serving }
  echo "Dashboard: $url  (the demo's engineer token, for writes and commands: $webtoken)"
else
  echo "qvlweb did not start:"
  cat "$run/web.log"
  web=""
fi
# A high alarm on Temp1, so that the dashboard has something to show tripped.
"$bin/qvl" 3 DEFINE 30500 N=Warm T=H S=20 O=1 C=30100 E=1 R=0 >/dev/null

if [ -t 0 ] && [ -t 1 ]; then
  echo "QVL demo lab: type commands for device 3 (HELP lists them), Ctrl-D to leave."
  echo "Instruments: Weight (balance), Temp1 Temp2 (polled thermometer), Valve Pos (valve"
  echo "controller on the thermometer's line), Flow Level (Modbus RTU unit)."
  [ -n "$web" ] && echo "Open $url in a browser to watch the lab live."
  "$bin/qvl" 3
  finish_recording
else
  echo "QVL demo lab (scripted tour of device 3)"
  while read -r line; do
    printf '> %s\n' "$line"
    case $line in
    pause) sleep 0.5 ;; # lets the background poll bring its first values
    retry\ *)
      # The valve shares its line with the polled thermometer: while a poll holds the
      # line the device answers "not now" (114), and a client asks again.
      n=0
      while out=$("$bin/qvl" 3 ${line#retry }) && [ "$out" = "READ failed" ] && [ $n -lt 50 ]; do
        n=$((n + 1))
        sleep 0.02
      done
      echo "$out"
      ;;
    *) "$bin/qvl" 3 $line ;;
    esac
  done <<'TOUR'
DHW
READ Weight
DESCRIBE Weight
pause
READ Temp1
READ Temp2
WRITE Valve 12
retry READ Pos
READ Flow
READ Level
LIST C
DEFINE 30500 N=Warm T=H S=20 O=1 C=30100 E=1 R=0
AREAD Temp1
ALARMS N
MONITORS 30100
LIST Z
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
finish_recording
fi
