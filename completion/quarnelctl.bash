# bash completion for quarnelctl(1)                        -*- shell-script -*-
# SPDX-License-Identifier: Apache-2.0
#
# Completes the command words, each command's options, service names for
# `status`, `wait`, `describe` and `call`, and for `call` the method names and
# NAME= of each parameter from the service's live description, and --follow
# where the method has object parameters. Names come
# from the live registry through quarnel-names, which asks the registry for
# its list and nothing else; methods and parameters from quarnel-names
# --service, which asks that one service for its description. Each gets
# 100 ms, and with no registry (or a slow one) nothing is offered.
#
# The install replaces the path below with the installed quarnel-names.

_quarnelctl_names_program='@QUARNEL_NAMES_PROGRAM@'

_quarnelctl() {
    COMPREPLY=()
    # The words before the cursor, split at blanks only: bash's own split
    # also cuts at ":" and "=", which names may hold.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<<"$line"
    [[ -z $line || $line == *[[:blank:]] ]] && words+=("")
    local cword=$((${#words[@]} - 1)) cur=${words[-1]}
    # Bash replaces only the text after the last word-break character.
    local keep=0 k
    for ((k = ${#cur} - 1; k >= 0; k--)); do
        if [[ $COMP_WORDBREAKS == *"${cur:k:1}"* ]]; then
            keep=$((k + 1))
            break
        fi
    done

    local command="" i
    local -a arguments=()
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --timeout | --args | --count) ((i++)) ;;
        -*) ;;
        *) if [[ -z $command ]]; then command=${words[i]}; else arguments+=("${words[i]}"); fi ;;
        esac
    done
    [[ ${words[cword - 1]} == --timeout || ${words[cword - 1]} == --args || ${words[cword - 1]} == --count ]] && return 0

    local -a candidates
    local names=$_quarnelctl_names_program
    if [[ $cur == -* ]]; then
        case $command in
        "") candidates=(--help --version) ;;
        list | status | watch | describe) candidates=(--json) ;;
        call) candidates=(--json --args --timeout) ;;
        wait) candidates=(--timeout) ;;
        esac
        # --follow (and --count after it) where the method takes objects.
        if [[ $command == call && ${#arguments[@]} -ge 2 && -x $names ]]; then
            local follow
            while read -r follow; do
                [[ $follow == --follow ]] && candidates+=(--follow --count)
            done < <(timeout -k 0.05 0.1 "$names" --service "${arguments[0]}" --method "${arguments[1]}" 2>/dev/null)
        fi
    elif [[ -z $command ]]; then
        candidates=(list status wait watch describe call)
    elif [[ ! -x $names ]]; then
        :
    elif [[ $command == wait || (${#arguments[@]} == 0 &&
        ($command == status || $command == describe || $command == call)) ]]; then
        mapfile -t candidates < <(timeout -k 0.05 0.1 "$names" 2>/dev/null)
    elif [[ $command == call && ${#arguments[@]} == 1 ]]; then
        mapfile -t candidates < <(timeout -k 0.05 0.1 "$names" --service "${arguments[0]}" 2>/dev/null)
    elif [[ $command == call && $cur != *=* ]]; then
        # NAME= for each parameter not given yet; no space after the "=".
        local parameter given
        while read -r parameter; do
            [[ $parameter == --* ]] && continue
            for given in "${arguments[@]:2}"; do
                [[ $given == "$parameter="* ]] && continue 2
            done
            candidates+=("$parameter=")
        done < <(timeout -k 0.05 0.1 "$names" --service "${arguments[0]}" --method "${arguments[1]}" 2>/dev/null)
        compopt -o nospace 2>/dev/null
    fi
    local candidate
    for candidate in "${candidates[@]}"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate:keep}")
    done
    return 0
}

complete -F _quarnelctl quarnelctl
