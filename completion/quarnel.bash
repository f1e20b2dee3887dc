# bash completion for quarnel(1)                           -*- shell-script -*-
# SPDX-License-Identifier: Apache-2.0
#
# Completes the option -h, the command words, the argument words of `call`
# (i32 s16 null intent), the intent keys (action= data= ...), and service
# names for `check` and `call`. Names come from the live registry through
# quarnel-names, which asks the registry for its list and nothing else; it
# gets 100 ms, and with no registry (or a slow one) nothing is offered.
#
# The install replaces the path below with the installed quarnel-names.

_quarnel_names_program='@QUARNEL_NAMES_PROGRAM@'

# Prints the registered service names, one per line.
_quarnel_service_names() {
    [[ -x $_quarnel_names_program ]] || return 0
    timeout -k 0.05 0.1 "$_quarnel_names_program" 2>/dev/null
}

# Adds to COMPREPLY each of the candidates after the first argument that
# starts with the word being completed ($cur). Bash replaces only the text
# after the last COMP_WORDBREAKS character of the word (a ":" in a service
# name, the "=" of an intent word), so that much is cut off each candidate.
_quarnel_offer() {
    local candidate keep=0 k
    for ((k = ${#cur} - 1; k >= 0; k--)); do
        if [[ $COMP_WORDBREAKS == *"${cur:k:1}"* ]]; then
            keep=$((k + 1))
            break
        fi
    done
    for candidate in "$@"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate:keep}")
    done
}

_quarnel() {
    COMPREPLY=()

    # Rebuild the words before the cursor as the tool will see them. Bash
    # splits COMP_WORDS at "=" and ":" as well as at blanks; a piece that
    # no blank precedes belongs to the word before it.
    local line=${COMP_LINE:0:COMP_POINT} rest piece i
    local -a words=()
    rest=$line
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        local trimmed=${rest#"${rest%%[![:blank:]]*}"}
        local after_blank=$((${#trimmed} != ${#rest}))
        rest=$trimmed
        [[ -n $rest ]] || break
        piece=${COMP_WORDS[i]}
        # The word under the cursor may go on past it: keep what is before.
        [[ $rest == "$piece"* ]] || piece=$rest
        if ((after_blank || ${#words[@]} == 0)); then
            words+=("$piece")
        else
            words[${#words[@]} - 1]+=$piece
        fi
        rest=${rest:${#piece}}
    done
    # A blank before the cursor starts a new, empty word.
    [[ -z $line || $line == *[[:blank:]] ]] && words+=("")
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]}

    # Options come before the command word.
    local c=1
    while ((c < cword)) && [[ ${words[c]} == -* ]]; do
        ((c++))
    done

    if ((cword == c)); then
        if [[ $cur == -* ]]; then
            _quarnel_offer -h
        else
            _quarnel_offer list check call
        fi
        return 0
    fi

    case ${words[c]} in
    check)
        if ((cword == c + 1)); then
            local -a names
            mapfile -t names < <(_quarnel_service_names)
            _quarnel_offer "${names[@]}"
        fi
        ;;
    call)
        if ((cword == c + 1)); then
            local -a names
            mapfile -t names < <(_quarnel_service_names)
            _quarnel_offer "${names[@]}"
        elif ((cword > c + 2)); then
            # Walk the argument groups after CODE: i32 and s16 take a value;
            # every word after intent is a key=value word.
            local expect=word intent=0
            for ((i = c + 3; i < cword; i++)); do
                if [[ $expect == value ]]; then
                    expect=word
                    continue
                fi
                case ${words[i]} in
                i32 | s16) expect=value ;;
                intent)
                    intent=1
                    break
                    ;;
                esac
            done
            if ((intent)); then
                if [[ $cur != *=* ]]; then
                    _quarnel_offer action= data= type= launchFlags= component= categories=
                    # The value follows the "=" at once.
                    compopt -o nospace 2>/dev/null
                fi
            elif [[ $expect == word ]]; then
                _quarnel_offer i32 s16 null intent
            fi
        fi
        ;;
    esac
    return 0
}

complete -F _quarnel quarnel
