#!/bin/sh
# command_lines.sh BIN VERSION MANDIR PROGRAM...: every program answers --version with the suite's
# version and --help with its usage on standard output (exit 0); a usage error goes to
# standard error with exit 2 (serqvl keeps its own start-up message); --help and the
# man page name the same options, and qvs's operations agree in --help, the man page
# and the bash completion.
. "$(dirname "$0")/lib.sh"
bin=$1 version=$2 man=$3
shift 3
completion=$(dirname "$0")/../../packaging/completion

# The lines of the named sections of a markdown man page.
sections() { awk -v want=" $* " '/^# / {on = index(want, " " $2 " ") > 0; next} on'; }
options() { grep -o -E -- '(^|[^a-z-])\\?--[a-z][a-z-]*' | sed 's/.*--/--/' | sort -u; }

for prog in "$@"; do
  out=$("$bin/$prog" --version 2>"$scratch/err") || fail "$prog --version exits $?"
  [ "$out" = "$prog (QVL for Linux) $version" ] || fail "$prog --version says '$out'"
  [ -s "$scratch/err" ] && fail "$prog --version writes to standard error"

  "$bin/$prog" --help >"$scratch/help" 2>"$scratch/err" || fail "$prog --help exits $?"
  head -n 1 "$scratch/help" | grep -q "^usage: $prog " || fail "$prog --help starts '$(head -n 1 "$scratch/help")'"
  [ -s "$scratch/err" ] && fail "$prog --help writes to standard error"
  options <"$scratch/help" | grep -v -x -- --help >"$scratch/help.opts"
  sections SYNOPSIS OPTIONS <"$man/$prog.1.md" | options | grep -v -x -- --help >"$scratch/man.opts"
  diff "$scratch/man.opts" "$scratch/help.opts" >"$scratch/diff" ||
    fail "$prog: options in the man page (<) and --help (>) differ: $(cat "$scratch/diff")"
done

# program | a usage error | its exit code
while IFS='|' read -r prog bad code; do
  set +e
  # shellcheck disable=SC2086
  "$bin/$prog" $bad >"$scratch/out" 2>"$scratch/err" </dev/null
  rc=$?
  set -e
  [ "$rc" -eq "$code" ] || fail "$prog $bad exits $rc, not $code"
  [ -s "$scratch/out" ] && fail "$prog $bad writes to standard output: $(cat "$scratch/out")"
  [ -s "$scratch/err" ] || fail "$prog $bad says nothing on standard error"
done <<'TABLE'
qvl|--no-such-option 3 READ|2
qvl|--timeout x 3|2
qvl|--router|2
qvlroute|--no-such-option|2
qvlroute|--start-timeout 0|2
qvs|--no-such-option|2
qvs|no-such-operation|2
qvlsim|--no-such-option x.sim|2
qvlsim||2
tkgpibd|--no-such-option|2
qvlrec|--no-such-option|2
qvlmqtt|--no-such-option|2
qvlmqtt|--site a/b|2
qvl|--mqtt 127.0.0.1:1 3|2
qvlrec|no-such-operation|2
qvldebug|--no-such-option x.qvd|2
qvldebug|check|2
qvlconf|--no-such-option|2
qvlconf|set 3 0|2
tkgpibd|--io-base 0x2A0 --absent|2
tkgpibd|--group no-such-group-of-qvl|2
serqvl|--no-such-option|0
qvlweb|--no-such-option 1|2
qvlweb|--interval|2
qvlweb|--listen 0.0.0.0:0|2
serqvl|QVLROUTE|0
TABLE

# qvs's operations: --help, the man page and the completion name the same ones.
"$bin/qvs" --help | sed -n '/^Operations:/,/^$/p' | awk '/^  [a-z]/ {print $1}' | sort >"$scratch/help.ops"
sections OPERATIONS <"$man/qvs.1.md" | grep -o -E '^\*\*[a-z-]+|, \*\*[a-z-]+' |
  tr -d '*, ' | sort >"$scratch/man.ops"
bash -c ". '$completion/qvs.bash'; COMP_WORDS=(qvs ''); COMP_CWORD=1; _qvs; printf '%s\n' \"\${COMPREPLY[@]}\"" |
  grep -v '^--' | sort >"$scratch/completion.ops"
[ "$(wc -l <"$scratch/help.ops")" -ge 10 ] || fail "qvs --help lists only: $(cat "$scratch/help.ops")"
diff "$scratch/man.ops" "$scratch/help.ops" >"$scratch/diff" || fail "qvs operations: man (<) and --help (>) differ: $(cat "$scratch/diff")"
diff "$scratch/completion.ops" "$scratch/help.ops" >"$scratch/diff" ||
  fail "qvs operations: completion (<) and --help (>) differ: $(cat "$scratch/diff")"

# qvl completes its options, the devices of QVL.INI, then command words in any case.
lab=$(dirname "$0")/../../examples/lab
complete_qvl() {
  QVL_INI=$lab/QVL.INI bash -c ". '$completion/qvl.bash'; COMP_WORDS=($*); COMP_CWORD=\$((\${#COMP_WORDS[@]} - 1)); _qvl; echo \${COMPREPLY[*]}"
}
# words typed | offered
while IFS='|' read -r typed offered; do
  got=$(complete_qvl "$typed")
  [ "$got" = "$offered" ] || fail "qvl completion of '$typed' offers '$got', not '$offered'"
done <<'TABLE'
qvl --r|--router
qvl ''|3
qvl --timeout 500 ''|3
qvl 3 re|READ REPORT
qvl --router x.sock 3 DE|DEFINE DESCRIBE
qvl 3 READ ''|
TABLE
finish
