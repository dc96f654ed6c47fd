# bash completion of zelto: subcommands, options and, when the server answers
# within a second or two, its keys (asked with the command's own --server and
# --token-file, so the keys come from the server the command will talk to).

_zelto_keys() {  # prefix
  local zelto=${COMP_WORDS[0]} key
  [[ $zelto == */* ]] || zelto=$(command -v "$zelto") || return
  # A typed '\?' stands for '?' in the key.
  local prefix=${1//\\/}
  while IFS= read -r key; do
    COMPREPLY+=("$(printf '%q' "$key")")
  done < <(timeout 2 "$zelto" "${_zelto_server[@]}" ls --keys -- "$prefix" 2>/dev/null)
}

_zelto() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local global="--server --token-file --json --console --help --version"
  local cmd="" i positional=0 ended=""
  _zelto_server=()
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ -n $ended ]]; then ((positional++)); continue; fi
    case ${COMP_WORDS[i]} in
      --server | --token-file)
        _zelto_server+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}")
        ((i++))
        ;;
      --kind | --count | --timeout | --duration | --speed | --format | --from) ((i++)) ;;
      --) [[ -n $cmd ]] && ended=1 ;;
      # A negative number is a value, as zelto takes it.
      -[0-9.]* | -Infinity | -NaN) [[ -n $cmd ]] && ((positional++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}; else ((positional++)); fi ;;
    esac
  done

  case $prev in
    --server | --count | --timeout | --duration | --speed | --format | --from) return ;;
    --token-file) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --kind) mapfile -t COMPREPLY < <(compgen -W "boolean double string boolean[] double[]" -- "$cur"); return ;;
  esac

  local options
  case $cmd in
    "") options="" ;;
    ls) options="--keys" ;;
    get) options="--raw" ;;
    set) options="--kind --hold" ;;
    watch) options="--initial --timestamps --format --changes-only --count --timeout" ;;
    record) options="--duration" ;;
    play) options="--from --speed --loop --summary" ;;
    shell) options="" ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options $global" -- "$cur")
    return
  fi
  case $cmd in
    # zelto alone opens the shell: its own word is not offered.
    "") mapfile -t COMPREPLY < <(compgen -W "ls get set watch record play" -- "$cur") ;;
    ls | get | watch) ((positional == 0)) && _zelto_keys "$cur" ;;
    set) ((positional % 2 == 0)) && _zelto_keys "$cur" ;;  # KEY VALUE KEY VALUE ...
    record | play) if ((positional == 0)); then mapfile -t COMPREPLY < <(compgen -f -- "$cur"); else _zelto_keys "$cur"; fi ;;
  esac
  return 0
}

complete -F _zelto zelto
