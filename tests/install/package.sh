#!/bin/sh
# package.sh SOURCE BUILD_DIR VERSION [LAUNCHER]: builds the Debian package from a
# release build in BUILD_DIR, lists it, unpacks it into a scratch root and runs every
# extracted program's --version there; the package's Depends cover every library the
# programs need from outside it, and the units name /usr/bin.
. "$(dirname "$0")/lib.sh"
source_dir=$1 build=$2 version=$3 launcher=${4:-}
launch=""
[ -n "$launcher" ] && launch="-DCMAKE_C_COMPILER_LAUNCHER=$launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
# shellcheck disable=SC2086
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_TESTS=OFF -DQVL_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr $launch >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$build" -j 2 >"$scratch/build.log" 2>&1 || { tail -50 "$scratch/build.log"; exit 1; }
rm -f "$build"/*.deb
(cd "$build" && cpack) >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$build"/qvl_"$version"_*.deb)

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/contents"
for path in /usr/bin/qvl /usr/bin/qvlroute /usr/bin/serqvl /usr/bin/qvs /usr/bin/qvlsim /usr/bin/tkgpibd \
  /usr/include/qvl/qvlroute.h /usr/share/man/man1/qvlroute.1 /usr/share/man/man7/qvl.7 \
  /usr/lib/systemd/user/qvlroute.socket /usr/lib/systemd/system/tkgpibd.service \
  /usr/share/qvl/examples/lab/QVL.INI /usr/share/bash-completion/completions/qvs \
  /usr/bin/qvlweb /usr/share/qvl/web/index.html /usr/share/qvl/web/vendor/uPlot.esm.js \
  /usr/lib/systemd/user/qvlweb.service /usr/share/man/man1/qvlweb.1 \
  /usr/lib/python3/dist-packages/qvl/__init__.py /usr/lib/python3/dist-packages/qvl/codes.tsv \
  /usr/lib/python3/dist-packages/qvl/py.typed; do
  grep -q -x "$path" "$scratch/contents" || fail "the package lacks $path"
done
grep -q -E '^/usr/lib/([a-z0-9_-]+/)?libqvlroute\.so\.1\.0\.0$' "$scratch/contents" || fail "the package lacks libqvlroute.so.1.0.0"
grep -q -E '/pkgconfig/qvlroute\.pc$' "$scratch/contents" || fail "the package lacks qvlroute.pc"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for path in "$root"/usr/bin/*; do
  prog=$(basename "$path")
  out=$("$root/usr/bin/$prog" --version 2>&1) || fail "$prog --version exits $? in the unpacked root: $out"
  [ "$out" = "$prog (QVL for Linux) $version" ] || fail "$prog --version says '$out'"
  # It found the package's own libraries, not others.
  ldd "$root/usr/bin/$prog" | grep -E 'qvl|ieeelink|qvslib' | grep -v -F "$root" && fail "$prog loads a library from outside the package"
done
grep -q '^ExecStart=/usr/bin/qvlroute' "$root/usr/lib/systemd/user/qvlroute.service" || fail "the user unit does not start /usr/bin/qvlroute"

# Every library the programs link from outside the package comes from a declared dependency.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{print $1}' >"$scratch/depends"
for elf in "$root"/usr/bin/* "$root"/usr/lib/*/lib*.so.*.*; do
  ldd "$elf" >"$scratch/ldd"
  readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r needed; do
    awk -v n="$needed" '$1 == n && $3 ~ /^\// {print $3}' "$scratch/ldd"
  done
done | grep -v -F "$root" | sort -u | while read -r lib; do
  owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | cut -d: -f1 | head -n 1)
  [ -n "$owner" ] || owner=$(dpkg -S "$lib" 2>/dev/null | cut -d: -f1 | head -n 1)
  grep -q -x -F "$owner" "$scratch/depends" || echo "$lib (from $owner) is not in Depends: $(tr '\n' ' ' <"$scratch/depends")"
done >"$scratch/undeclared"
[ -s "$scratch/undeclared" ] && fail "$(cat "$scratch/undeclared")"

# The maintainer script that makes the qvl group is valid shell.
dpkg-deb -e "$deb" "$scratch/control"
sh -n "$scratch/control/postinst" || fail "postinst is not valid shell"
finish
