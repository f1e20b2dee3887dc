#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The quarnelctl completion in bash, zsh and fish: command words, each
# command's options, and live service names (from a stub names program)
# where a name goes and nowhere else; for call, the methods and NAME= of
# the parameters the stub gives for service kv, method put, and --follow
# for method watch, which takes an object. Each shell is driven as its own test
# of the quarnel completion drives it, and the offered words compared
# exactly.
#
# Usage: ctl_completion_test.sh COMPLETION_FOLDER
set -u

folder=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A name with ":" checks bash's word breaks.
cat >"$tmp/names" <<'EOF'
#!/bin/sh
if [ $# -eq 0 ]; then printf 'counter\nns:echo\n'; fi
if [ "$*" = "--service kv" ]; then printf 'get\nput\n'; fi
if [ "$*" = "--service kv --method put" ]; then printf 'key\nvalue\n'; fi
if [ "$*" = "--service kv --method watch" ]; then printf 'prefix\n--follow\n'; fi
EOF
chmod +x "$tmp/names"
for script in quarnelctl.bash _quarnelctl quarnelctl.fish; do
    sed "s|@QUARNEL_NAMES_PROGRAM@|$tmp/names|" "$folder/$script" >"$tmp/$script"
done

passed=0 failed=0
check() {  # NAME EXPECTED GOT
    if [[ $3 == "$2" ]]; then
        passed=$((passed + 1))
        echo "ok - $1"
    else
        failed=$((failed + 1))
        printf 'not ok - %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"
    fi
}

offered_bash() {
    bash -c 'source "$1"; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; _quarnelctl; echo "${COMPREPLY[*]}"' \
        _ "$tmp/quarnelctl.bash" "$1"
}
offered_fish() {
    fish --no-config -c "source $tmp/quarnelctl.fish; complete -C '$1'" | cut -f1 | tr '\n' ' ' |
        sed 's/ $//'
}
# zsh: the completion builtins replaced by recorders, filtered by $PREFIX.
offered_zsh() {
    zsh -f -c '
        offered=()
        compadd() {
            local -a items; local -i arrays=0
            while (( $# )); do
                case $1 in -a) arrays=1; shift ;; -S) shift 2 ;; --) shift; break ;; -*) shift ;; *) break ;; esac
            done
            if (( arrays )); then items=("${(@P)1}"); else items=("$@"); fi
            local item; for item in $items; do [[ $item == ${PREFIX}* ]] && offered+=($item); done
            return 0
        }
        _describe() { local -a described=("${(@P)${@[-1]}}"); compadd -- "${(@)described%%:*}"; }
        _message() { offered+=("($1)") }
        # The file ends by calling the function, as autoloading expects.
        source $1 >/dev/null 2>&1
        offered=()
        words=(${(z)2}); [[ $2 == *" " ]] && words+=("")
        CURRENT=$#words; PREFIX=$words[-1]
        _quarnelctl
        print -r -- "${offered[*]}"' _ "$tmp/_quarnelctl" "$1"
}

for shell in bash zsh fish; do
    # zsh and fish are optional shells, tested where they are installed.
    command -v $shell >/dev/null || continue
    # fish sorts what it offers.
    check "$shell CommandWords" "call describe list status wait watch" \
        "$(offered_$shell 'quarnelctl ' | tr ' ' '\n' | sort | xargs)"
    check "$shell WaitOption" "--timeout" "$(offered_$shell 'quarnelctl wait --')"
    check "$shell JsonOption" "--json" "$(offered_$shell 'quarnelctl list --')"
    check "$shell NamesForStatus" "counter ns:echo" "$(offered_$shell 'quarnelctl status ')"
    check "$shell NamesForEveryWaitArgument" "counter" "$(offered_$shell 'quarnelctl wait ns:echo c')"
    check "$shell OneNameForStatus" "" "$(offered_$shell 'quarnelctl status counter ')"
    check "$shell NoNamesForWatch" "" "$(offered_$shell 'quarnelctl watch ')"
    check "$shell NamesForCall" "counter ns:echo" "$(offered_$shell 'quarnelctl call ')"
    check "$shell MethodsForCall" "put" "$(offered_$shell 'quarnelctl call --args - kv p')"
    check "$shell ParametersNotGivenYet" "value=" "$(offered_$shell 'quarnelctl call kv put key=a ')"
    check "$shell FollowWhereTheMethodTakesObjects" "--args --count --follow --json --timeout" \
        "$(offered_$shell 'quarnelctl call kv watch --' | tr ' ' '\n' | sort | xargs)"
    check "$shell NoFollowElsewhere" "--args --json --timeout" \
        "$(offered_$shell 'quarnelctl call kv put --' | tr ' ' '\n' | sort | xargs)"
    check "$shell NoParameterForAnObject" "prefix=" "$(offered_$shell 'quarnelctl call kv watch ')"
done
# Bash replaces only what follows the last ":" of the word.
check "bash NameAfterWordBreak" "echo" "$(offered_bash 'quarnelctl status ns:')"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
