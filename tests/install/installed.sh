#!/bin/sh
# installed.sh BUILD CHECK: installs the build tree into a scratch prefix and checks it.
#   units  every unit names the installed programs and passes systemd-analyze verify
#   lab    from the prefix alone: qvlsim plays the example lab's instruments, the router
#          starts the installed serqvl, qvl and a C client built with pkg-config read them
#   activation  the user units' socket is where clients look by default: the router
#          started by systemd-socket-activate as the units say serves the example lab
#   paths  with DESTDIR, units and pkg-config files name the prefix, not DESTDIR; the
#          uninstall script removes every file and the suite's own directories
. "$(dirname "$0")/lib.sh"
build=$1 check=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$scratch/prefix

# The example lab from the prefix alone: qvlsim plays its instruments on ports in the
# scratch directory.
start_lab() {
  lab=$prefix/share/qvl/examples/lab
  PATH=$prefix/bin:/usr/bin:/bin
  export QVL_PORTS=$scratch/ports
  unset QVL_INI QVL_BUILD_DIR
  mkdir "$QVL_PORTS"
  mkfifo "$scratch/sim.ready"
  qvlsim "$lab/lab.sim" >"$scratch/sim.ready" 2>"$scratch/sim.log" &
  pids="$pids $!"
  read -r ready <"$scratch/sim.ready" || { cat "$scratch/sim.log" >&2; exit 1; }
}
# The reply to a command, once the router listens (qvl asks again until then).
first_answer() {
  n=0
  until qvl "$@" 2>"$scratch/qvl.err"; do
    n=$((n + 1))
    [ $n -lt 200 ] || { cat "$scratch/qvl.err" "$scratch/router.log" >&2; echo "FAIL: qvl never reached the router" >&2; exit 1; }
    sleep 0.05
  done
}

case $check in
units)
  install_tree "$build" "$prefix"
  export MANPATH="$prefix/share/man"
  for scope in user system; do
    dir=$prefix/lib/systemd/$scope
    [ -n "$(ls "$dir")" ] || fail "no $scope units"
    mkdir "$scratch/$scope"
    for unit in "$dir"/*; do
      name=$(basename "$unit")
      grep '^ExecStart=' "$unit" | grep -q -v "^ExecStart=$prefix/bin/" && fail "$name starts a program outside $prefix/bin"
      # A template is verified as an instance.
      case $name in
      *@.*) cp "$unit" "$scratch/$scope/${name%%@*}@lab.${name#*@.}" ;;
      *) cp "$unit" "$scratch/$scope/$name" ;;
      esac
    done
    flag=""
    [ "$scope" = user ] && flag=--user
    (cd "$scratch/$scope" && XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$scratch} systemd-analyze $flag verify ./*) \
      >"$scratch/verify" 2>&1 || fail "systemd-analyze verify of the $scope units: $(cat "$scratch/verify")"
    # Unknown keys and bad values are only warnings to verify; here they fail.
    grep -E 'qvl|tkgpib' "$scratch/verify" && fail "systemd-analyze warns about the $scope units"
  done
  ;;

lab)
  install_tree "$build" "$prefix"
  export QVL_ROUTER=$scratch/router.sock
  start_lab
  qvlroute --config "$lab/QVL.INI" 2>"$scratch/router.log" &
  router=$!
  pids="$router $pids"
  out=$(first_answer 3 DHW)
  [ "$out" = "00 Balance 0 1 01 Thermo 0 2 02 Valve 0 2 03 Unit 0 2 05 Monitor 0 20" ] || fail "DHW answers '$out'"
  out=$(qvl 3 READ Weight) || fail "READ Weight fails"
  echo "$out" | grep -q -E '^\+0123\.4[0-9]+$' || fail "READ Weight answers '$out'"
  out=$(qvl 3 READ Flow) || fail "READ Flow fails"
  [ "$out" = "1234" ] || fail "READ Flow answers '$out'"
  # The device program is the installed one, found beside the installed router.
  device=$(cat /proc/"$router"/task/*/children | tr -d ' ')
  [ "$(readlink /proc/"$device"/exe)" = "$prefix/bin/serqvl" ] ||
    fail "the router started $(readlink /proc/"$device"/exe), not $prefix/bin/serqvl"
  # A C application built against the installed headers and libraries with pkg-config.
  cat >"$scratch/client.c" <<'C'
#include <qvl/qvlroute.h>
#include <stdio.h>
int main(void) {
  uint16_t h = 0;
  char reply[QVL_ROUTE_MAX_TEXT + 1];
  int16_t from = 0;
  if (OpenQVLInterface(&h) != 0 || SendQVLCommand(h, 3, "READ Flow", 1) != 0 ||
      WaitQVLReply(h, 5000) != 0 || GetQVLReply(h, &from, reply, sizeof reply, 0) != 0)
    return 1;
  printf("%d %s\n", from, reply);
  return CloseQVLInterface(h);
}
C
  export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name qvlroute.pc)")
  # A library built with sanitizers needs them in the program too.
  sanitize=""
  readelf -d "$(pkg-config --variable=libdir qvlroute)/libqvlroute.so" | grep -q libasan && sanitize=-fsanitize=address,undefined
  # shellcheck disable=SC2046
  cc $sanitize -o "$scratch/client" "$scratch/client.c" $(pkg-config --cflags --libs qvlroute) 2>"$scratch/cc.log" ||
    fail "the client does not build: $(cat "$scratch/cc.log")"
  out=$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir qvlroute) "$scratch/client") || fail "the client fails"
  [ "$out" = "3 1234" ] || fail "the client reads '$out'"
  for lib in qvlcomm qvslib ieeelink; do
    pkg-config --exists "$lib" || fail "no pkg-config file for $lib"
    [ -f "$(pkg-config --variable=includedir "$lib")/qvl/$lib.h" ] || fail "$lib.pc points to no header"
  done
  # Installed programs and libraries find their libraries from their own place only.
  for elf in "$prefix"/bin/* "$prefix"/lib/lib*.so.*.*; do
    runpath=$(readelf -d "$elf" | sed -n 's/.*R.*PATH.*\[\(.*\)\]/\1/p')
    echo ":$runpath:" | tr ':' '\n' | grep -v -E '^(|\$ORIGIN.*)$' >/dev/null &&
      fail "$(basename "$elf") has the search path $runpath"
  done
  kill -TERM "$router"
  wait "$router" || fail "the router ends with $?"
  pids=${pids#"$router "}
  ;;

activation)
  install_tree "$build" "$prefix"
  start_lab
  unset QVL_ROUTER
  export XDG_RUNTIME_DIR=$scratch/run
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  units=$prefix/lib/systemd/user
  listen=$(sed -n 's/^ListenStream=//p' "$units/qvlroute.socket" | sed "s|%t|$XDG_RUNTIME_DIR|")
  start=$(sed -n 's/^ExecStart=//p' "$units/qvlroute.service")
  # systemd makes the socket's directory with the unit's DirectoryMode.
  mkdir -m "$(sed -n 's/^DirectoryMode=//p' "$units/qvlroute.socket")" "$(dirname "$listen")"
  # Settings go in the file the service reads, as docs/ports.md says (%E: XDG_CONFIG_HOME).
  export XDG_CONFIG_HOME=$scratch/config
  env_file=$(sed -n 's/^EnvironmentFile=-//p' "$units/qvlroute.service" | sed "s|%E|$XDG_CONFIG_HOME|")
  mkdir -p "$(dirname "$env_file")"
  printf 'QVL_INI=%s\nQVL_PORTS=%s\n' "$lab/QVL.INI" "$QVL_PORTS" >"$env_file"
  unset QVL_PORTS
  settings=$(sed 's/^/-E /' "$env_file")
  # shellcheck disable=SC2086
  systemd-socket-activate -l "$listen" $settings $start 2>"$scratch/router.log" &
  router=$!
  pids="$router $pids"
  out=$(first_answer 3 READ Flow)
  [ "$out" = "1234" ] || fail "READ Flow through the activated router answers '$out'"
  grep -q "Execing $start" "$scratch/router.log" || fail "the router was not started by activation: $(cat "$scratch/router.log")"
  kill -TERM "$router"
  wait "$router" || fail "the activated router ends with $?"
  pids=${pids#"$router "}
  ;;

paths)
  install_tree "$build" /opt/site "$scratch/stage"
  root=$scratch/stage/opt/site
  grep -q "^ExecStart=/opt/site/bin/qvlroute" "$root/lib/systemd/user/qvlroute.service" ||
    fail "the unit names $(grep ExecStart "$root/lib/systemd/user/qvlroute.service")"
  grep -r -l "$scratch" "$root" >"$scratch/leaks" 2>/dev/null && fail "files name the staging directory: $(cat "$scratch/leaks")"
  pcdir=$(dirname "$(find "$root" -name qvlroute.pc)")
  cflags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags qvlroute)
  [ "$cflags" = "-I$pcdir/../../include " ] || [ "$cflags" = "-I$pcdir/../../include" ] || fail "pkg-config gives $cflags"
  # A file of someone else's in a shared directory stays.
  touch "$root/bin/not-ours"
  DESTDIR=$scratch/stage cmake -DMANIFEST="$scratch/manifest.txt" -P "$source_dir/packaging/uninstall.cmake" >/dev/null
  left=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
  # The Python package's site directory under a prefix other than /usr is versioned.
  python=python$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  [ "$left" = "./bin ./bin/not-ours ./include ./lib ./lib/pkgconfig ./lib/$python ./lib/$python/dist-packages ./lib/systemd ./lib/systemd/system ./lib/systemd/user ./share ./share/bash-completion ./share/bash-completion/completions ./share/man ./share/man/man1 ./share/man/man5 ./share/man/man7 " ] ||
    fail "after uninstall: $left"
  ;;

*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac
finish
