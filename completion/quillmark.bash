# bash completion for quillmark                                   -*- shell-script -*-
# Installed as share/bash-completion/completions/quillmark; or source it from ~/.bashrc.
#
# Completes the flag names (one or two dashes), the three modes, the two value input options
# and file names after -csvFile. A value may follow its flag after a blank or an "=". Parsing
# of the command line ends at the first word that is not a flag, or after "--"; nothing is
# offered past that point, since the tool ignores those words.

_quillmark() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
  local flag="" prefix=""

  # "-mode=up" reaches us as "-mode" "=" "up" when "=" breaks words (the default), and as one
  # word otherwise.
  if [[ $cur == "=" && ${#words[@]} -ge 1 ]]; then
    flag=${words[${#words[@]}-1]}
    unset 'words[${#words[@]}-1]'
    cur=""
  elif [[ ${#words[@]} -ge 2 && ${words[${#words[@]}-1]} == "=" ]]; then
    flag=${words[${#words[@]}-2]}
    unset 'words[${#words[@]}-1]' 'words[${#words[@]}-2]'
  elif [[ $cur == -*=* ]]; then
    flag=${cur%%=*}
    prefix=$flag=
    cur=${cur#*=}
  fi

  # Walk the words before the cursor as the tool parses them.
  local i=1 word waiting=""
  while ((i < ${#words[@]})); do
    word=${words[i]}
    if [[ -n $waiting ]]; then
      waiting=""
    elif [[ $word == "--" || $word != -* || $word == "-" ]]; then
      COMPREPLY=()
      return 0
    elif [[ $word != *=* ]]; then
      waiting=$word
    fi
    ((i++))
  done
  [[ -z $flag ]] && flag=$waiting

  if [[ -n $flag ]]; then
    local name=${flag#-}
    name=${name#-}
    case $name in
      mode) COMPREPLY=($(compgen -W "upload download bet365" -- "$cur")) ;;
      valueInputOption) COMPREPLY=($(compgen -W "USER_ENTERED RAW" -- "$cur")) ;;
      csvFile)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
      *) COMPREPLY=() ;;  # -sheetID and -valueRange: nothing to offer
    esac
  elif [[ $cur == -* ]]; then
    local dashes=-
    [[ $cur == --* ]] && dashes=--
    COMPREPLY=($(compgen -W "${dashes}csvFile ${dashes}mode ${dashes}sheetID \
${dashes}valueInputOption ${dashes}valueRange ${dashes}help" -- "$cur"))
  else
    COMPREPLY=()
  fi
  if [[ -n $prefix ]]; then
    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  fi
  return 0
}
complete -F _quillmark quillmark
