#!/bin/sh
# python_site.sh BUILD: the Python package, installed under Debian's prefixes, is where
# Debian's python3 imports it from with PYTHONPATH unset: lib/python3/dist-packages
# under /usr, lib/python3.X/dist-packages under /usr/local. Each prefix is staged in a
# DESTDIR, and python3 is run with the stage as its home, so its own site rules (not a
# list kept here) decide what it finds.
. "$(dirname "$0")/lib.sh"
build=$1
python=/usr/bin/python3
version=$($python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for prefix in /usr /usr/local; do
  stage=$scratch/stage$(echo "$prefix" | tr / -)
  DESTDIR=$stage cmake --install "$build" --component python --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
  case $prefix in
  /usr) want=$stage/usr/lib/python3/dist-packages/qvl ;;
  *) want=$stage$prefix/lib/python$version/dist-packages/qvl ;;
  esac
  for file in __init__.py codes.tsv alarm_states.tsv py.typed; do
    [ -f "$want/$file" ] || fail "under $prefix: no $want/$file"
  done
  # The standard library stays the machine's; the site directories are the stage's.
  mkdir -p "$stage/usr/lib"
  ln -s "/usr/lib/python$version" "$stage/usr/lib/python$version"
  found=$(cd / && env -u PYTHONPATH -u PYTHONSTARTUP PYTHONHOME="$stage/usr" PYTHONNOUSERSITE=1 \
    PYTHONDONTWRITEBYTECODE=1 $python -c 'import qvl; print(qvl.__file__); print(qvl.explain(114))' 2>&1) ||
    fail "under $prefix: python3 does not import qvl: $found"
  [ "$(echo "$found" | head -1)" = "$want/__init__.py" ] || fail "under $prefix: python3 imports $(echo "$found" | head -1)"
  echo "$found" | tail -1 | grep -q "no current value" || fail "under $prefix: the installed codes give '$(echo "$found" | tail -1)'"
done
finish
