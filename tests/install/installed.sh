#!/bin/sh
# installed.sh BUILD CHECK: installs the build tree into a scratch prefix and checks it.
#   units  every unit names the installed programs and passes systemd-analyze verify
#   lab    from the prefix alone: qvlsim plays the example lab's instruments, the router
#          starts the installed serqvl, qvl and a C client built with pkg-config read them
#   paths  with DESTDIR, units and pkg-config files name the prefix, not DESTDIR; the
#          uninstall script removes every file and the suite's own directories
. "$(dirname "$0")/lib.sh"
build=$1 check=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$scratch/prefix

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
  lab=$prefix/share/qvl/examples/lab
  PATH=$prefix/bin:/usr/bin:/bin
  export QVL_PORTS=$scratch/ports QVL_ROUTER=$scratch/router.sock
  unset QVL_INI QVL_BUILD_DIR
  mkdir "$QVL_PORTS"
  mkfifo "$scratch/sim.ready"
  qvlsim "$lab/lab.sim" >"$scratch/sim.ready" 2>"$scratch/sim.log" &
  pids="$pids $!"
  read -r ready <"$scratch/sim.ready" || { cat "$scratch/sim.log" >&2; exit 1; }
  qvlroute --config "$lab/QVL.INI" 2>"$scratch/router.log" &
  router=$!
  pids="$router $pids"
  # qvl retries until the router listens: the first answer is the proof.
  n=0
  until out=$(qvl 3 DHW 2>"$scratch/qvl.err"); do
    n=$((n + 1))
    [ $n -lt 200 ] || { cat "$scratch/qvl.err" "$scratch/router.log" >&2; fail "qvl never reached the router"; finish; }
    sleep 0.05
  done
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
  [ "$left" = "./bin ./bin/not-ours ./include ./lib ./lib/pkgconfig ./lib/systemd ./lib/systemd/system ./lib/systemd/user ./share ./share/bash-completion ./share/bash-completion/completions ./share/man ./share/man/man1 ./share/man/man5 ./share/man/man7 " ] ||
    fail "after uninstall: $left"
  ;;

*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac
finish
