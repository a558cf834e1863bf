#!/bin/sh
# man_pages.sh MANDIR PROGRAM...: every page renders without a warning from groff, has
# NAME, DESCRIPTION and SEE ALSO; section 1 covers every PROGRAM and gives its EXIT
# STATUS; every page of the suite that a SEE ALSO names exists.
. "$(dirname "$0")/lib.sh"
man=$1
shift
[ -n "$(ls "$man"/man1/*.1 2>/dev/null)" ] || { echo "FAIL: no pages in $man" >&2; exit 1; }
for prog in "$@"; do
  [ -f "$man/man1/$prog.1" ] || fail "no man page for $prog"
done
for page in "$man"/man[1-9]/*; do
  name=$(basename "$page")
  LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -ww -z "$page" 2>"$scratch/warnings" ||
    fail "$name: groff fails"
  [ -s "$scratch/warnings" ] && fail "$name: $(cat "$scratch/warnings")"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>"$scratch/err" | col -b >"$scratch/text"
  [ -s "$scratch/err" ] && fail "$name: man -l says $(cat "$scratch/err")"
  for heading in NAME DESCRIPTION "SEE ALSO"; do
    grep -q "^$heading\$" "$scratch/text" || fail "$name has no $heading"
  done
  case $name in *.1) grep -q '^EXIT STATUS$' "$scratch/text" || fail "$name has no EXIT STATUS" ;; esac
  # The NAME line names the page.
  sed -n '/^NAME$/{n;p;}' "$scratch/text" | grep -q -i "^ *${name%.*} - " || fail "$name: NAME line does not name it"
  sed -n '/^SEE ALSO$/,$p' "$scratch/text" | grep -o -E '[a-z.]+\([1-8]\)' | sort -u | while read -r ref; do
    ref_name=${ref%(*} ref_sec=$(echo "$ref" | tr -dc 0-9)
    case $ref_name in qv* | serqvl | tkgpibd) ;; *) continue ;; esac
    [ -f "$man/man$ref_sec/$ref_name.$ref_sec" ] || echo "$name refers to $ref, which no page documents"
  done >>"$scratch/dangling"
done
[ -s "$scratch/dangling" ] && fail "$(cat "$scratch/dangling")"
finish
