# bash completion for quarnelctl(1)                        -*- shell-script -*-
# SPDX-License-Identifier: Apache-2.0
#
# Completes the command words, each command's options, and service names for
# `status` and `wait`. Names come from the live registry through
# quarnel-names, which asks the registry for its list and nothing else; it
# gets 100 ms, and with no registry (or a slow one) nothing is offered.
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

    local command="" i arguments=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --timeout) ((i++)) ;;
        -*) ;;
        *) if [[ -z $command ]]; then command=${words[i]}; else ((arguments++)); fi ;;
        esac
    done
    [[ ${words[cword - 1]} == --timeout ]] && return 0

    local -a candidates
    if [[ $cur == -* ]]; then
        case $command in
        "") candidates=(--help --version) ;;
        list | status | watch) candidates=(--json) ;;
        wait) candidates=(--timeout) ;;
        esac
    elif [[ -z $command ]]; then
        candidates=(list status wait watch)
    elif [[ $command == wait || ($command == status && $arguments == 0) ]]; then
        [[ -x $_quarnelctl_names_program ]] &&
            mapfile -t candidates < <(timeout -k 0.05 0.1 "$_quarnelctl_names_program" 2>/dev/null)
    fi
    local candidate
    for candidate in "${candidates[@]}"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate:keep}")
    done
    return 0
}

complete -F _quarnelctl quarnelctl
