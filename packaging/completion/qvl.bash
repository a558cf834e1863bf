# bash completion for qvl: options, device numbers of QVL.INI, then command words.

_qvl_devices() {
  local ini=${QVL_INI:-$HOME/.config/qvl/QVL.INI}
  [ -r "$ini" ] || return
  sed -n 's/^[[:space:]]*\[[Dd][Ee][Vv][Ii][Cc][Ee]\([0-9][0-9]*\)\].*/\1/p' "$ini"
}

_qvl() {
  local cur prev i words_seen=0
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
  --router) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  --timeout | --explain) return ;;
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
    --router | --timeout) ((i++)) ;;
    --*) ;;
    *) words_seen=$((words_seen + 1)) ;;
    esac
  done
  if [ $words_seen -eq 0 ]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--router --timeout --no-reply --check --explain --help --version" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_qvl_devices)" -- "$cur"))
    fi
  elif [ $words_seen -eq 1 ]; then
    COMPREPLY=($(compgen -W "READ AREAD WRITE DEFINE SHOW DESCRIBE CLEAR CHW DHW LIST CCONFIG
      DCONFIG COPTIONS DOPTIONS REPORT ERRORS COMMENT ALARMS MONITORS LIMITS ESCAPE ZERO
      BSTREAM HELP" -- "${cur^^}"))
  fi
}
complete -F _qvl qvl
