# bash completion for qvs: operations (also after --), setup files for load and lockload.

_qvs() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [ "$COMP_CWORD" -eq 1 ] || [ "$prev" = "--" ]; then
    COMPREPLY=($(compgen -W "load lockload unlock enable disable finish save summary list
      describe partition unload add remove monitor release locks unlock-dead locktest --help --version" -- "$cur"))
    return
  fi
  case $prev in
  load | lockload) COMPREPLY=($(compgen -f -- "$cur")) ;;
  partition) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
  esac
}
complete -F _qvs qvs
