# bash completion for skftool. Subcommands and options are read from the
# tool's own --help, so they never go out of date.
_skftool() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD - 1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  case "$prev" in
    -i | --in | -o | --out | --lib | --key | *-file | --pubkey | --cert)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  # The subcommand path typed so far (words that are not options).
  local path=() i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -d | --device | --lib) ((i++)) ;;
      -*) ;;
      *) path+=("${words[i]}") ;;
    esac
  done
  local help
  help="$("${words[0]}" "${path[@]}" --help 2>/dev/null)" || return
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$(grep -oE -- '--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" | sort -u)" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(sed -n '/^Subcommands:/,/^$/ s/^  \([a-z0-9-]*\) .*/\1/p' <<<"$help")" -- "$cur"))
  fi
}
complete -F _skftool skftool
