#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives the bash completion function _quarnel the way bash does on Tab:
# COMP_LINE, COMP_POINT and COMP_WORDS/COMP_CWORD (split as bash splits them,
# "=" and ":" runs as words of their own) are set, the function is called,
# and COMPREPLY is compared with the exact words expected.
#
# Usage: bash_completion_test.sh COMPLETION_SCRIPT QUARNEL_NAMES REGISTRYD DEMO_SERVICES
#
# The service names come first from stub programs (fixed names, a slow one,
# one that ignores SIGTERM), then from the real quarnel-names against a
# private registryd with demo-services, and against no registry at all.
set -u

script=$1 names_program=$2 registryd=$3 demo_services=$4

tmp=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "not ok - $1"; shift; printf '    %s\n' "$@"; }

# Sources the completion script with the names program it is to run.
load_completion() {
    sed "s|@QUARNEL_NAMES_PROGRAM@|$1|" "$script" >"$tmp/quarnel.bash"
    # shellcheck source=/dev/null
    source "$tmp/quarnel.bash"
}

# Sets the COMP_ variables for LINE with the cursor at its end, as bash does.
set_comp_words() {
    local line=$1 chunk
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    # Blank-separated chunks (a double-quoted string is one), each split
    # into runs of "=" or ":" and runs of anything else.
    local rest=$line
    while :; do
        rest=${rest#"${rest%%[![:blank:]]*}"}
        [[ -n $rest ]] || break
        if [[ $rest =~ ^(\"[^\"]*\"?|[^[:blank:]]+) ]]; then
            chunk=${BASH_REMATCH[1]}
        fi
        rest=${rest:${#chunk}}
        while [[ -n $chunk ]]; do
            [[ $chunk =~ ^([=:]+|[^=:]+) ]]
            COMP_WORDS+=("${BASH_REMATCH[1]}")
            chunk=${chunk:${#BASH_REMATCH[1]}}
        done
    done
    [[ $line == *[[:blank:]] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# Completes LINE and prints the offered words, separated by blanks.
complete_line() {
    set_comp_words "$1"
    COMPREPLY=()
    _quarnel quarnel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    echo "${COMPREPLY[*]}"
}

# expect NAME LINE EXPECTED: the completion of LINE offers exactly EXPECTED.
expect() {
    local got
    got=$(complete_line "$2")
    if [[ $got == "$3" ]]; then
        pass "$1"
    else
        fail "$1" "line:     '$2'" "expected: '$3'" "got:      '$got'"
    fi
}

# --- words that need no registry --------------------------------------------
load_completion "$tmp/no-such-program"

expect "CommandWordsAfterProgram" "quarnel " "list check call"
expect "CommandWordsByPrefix" "quarnel c" "check call"
expect "CommandWordIsCaseSensitive" "quarnel L" ""
expect "OptionOnDash" "quarnel -" "-h"
expect "CommandWordsAfterOption" "quarnel -h " "list check call"
expect "NothingAfterList" "quarnel list " ""
expect "NothingAfterCheckName" "quarnel check echo " ""
expect "NothingForCode" "quarnel call echo " ""
expect "ArgumentWordsAfterCode" "quarnel call echo 7 " "i32 s16 null intent"
expect "ArgumentWordsByPrefix" "quarnel call echo 7 i32 5 s" "s16"
expect "ArgumentWordsAfterNull" "quarnel call echo 7 null " "i32 s16 null intent"
expect "NothingForI32Value" "quarnel call echo 7 i32 " ""
expect "NothingForS16Value" "quarnel call echo 7 i32 1 s16 " ""
expect "QuotedS16ValueIsOneWord" 'quarnel call echo 7 s16 "a b" n' "null"
expect "IntentKeys" "quarnel call echo 7 intent " \
    "action= data= type= launchFlags= component= categories="
expect "IntentKeyByPrefix" "quarnel call echo 7 intent l" "launchFlags="
expect "IntentKeysAfterKeyValue" "quarnel call echo 7 intent action=a.b c" "component= categories="
expect "IntentKeysAfterValueWithColon" "quarnel call echo 7 intent data=x:y t" "type="
expect "NothingForIntentValue" "quarnel call echo 7 intent action=" ""
expect "NothingForIntentValueStarted" "quarnel call echo 7 intent action=a" ""
expect "ArgumentWordsAreKeysAfterIntent" "quarnel call echo 7 intent i" ""
expect "NoNamesWithoutNamesProgram" "quarnel check " ""

# --- service names from a stub -----------------------------------------------
printf '#!/bin/sh\nprintf "counter\\necho\\norg.example:v1\\n"\n' >"$tmp/names-fixed"
chmod +x "$tmp/names-fixed"
load_completion "$tmp/names-fixed"

expect "NamesForCheck" "quarnel check " "counter echo org.example:v1"
expect "NamesForCall" "quarnel call " "counter echo org.example:v1"
expect "NamesByPrefix" "quarnel check e" "echo"
expect "NamesAfterOption" "quarnel -h call c" "counter"
# Bash replaces only the text after the ":", so only that is offered.
expect "NameAfterColonIsCutAtColon" "quarnel call org.example:" "v1"
expect "NameWithColonByPrefix" "quarnel check org.ex" "org.example:v1"
expect "NoNamesForCode" "quarnel call echo " ""

# Names come from another process: the completion must take them as text,
# never expand or run them (quarnel-names filters such names, this checks
# the script on its own).
printf '#!/bin/sh\necho %s\necho %s\n' "'a\$(touch $tmp/ran)'" "'a*'" >"$tmp/names-hostile"
chmod +x "$tmp/names-hostile"
load_completion "$tmp/names-hostile"
expect "NamesAreNotExpanded" "quarnel check a" "a\$(touch $tmp/ran) a*"
if [[ -e $tmp/ran ]]; then
    fail "NamesAreNotRun" "the completion ran a command held in a name"
else
    pass "NamesAreNotRun"
fi

# A names program that answers too late: what it prints then is not offered.
printf '#!/bin/sh\nsleep 3\necho late\n' >"$tmp/names-slow"
chmod +x "$tmp/names-slow"
load_completion "$tmp/names-slow"
expect "SlowNamesProgramIsCutOff" "quarnel check " ""

printf '#!/bin/sh\ntrap "" TERM\nsleep 3\necho late\n' >"$tmp/names-stubborn"
chmod +x "$tmp/names-stubborn"
load_completion "$tmp/names-stubborn"
expect "NamesProgramIgnoringTermIsKilled" "quarnel call " ""

# --- service names from the live registry ------------------------------------
load_completion "$names_program"
export QUARNEL_REGISTRY=$tmp/registry

expect "NoRegistryOffersNothing" "quarnel check " ""

# A socket that accepts connections but never answers: a hung registry.
python3 - "$tmp/registry" <<'EOF' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
time.sleep(30)
EOF
pids+=($!)
for _ in $(seq 100); do [[ -S $QUARNEL_REGISTRY ]] && break; sleep 0.02; done
expect "HungRegistryOffersNothing" "quarnel check " ""
kill "${pids[-1]}" 2>/dev/null
wait "${pids[-1]}" 2>/dev/null
rm -f "$QUARNEL_REGISTRY"

"$registryd" 2>"$tmp/registryd.log" &
pids+=($!)
# Until it answers: its socket file exists a moment before it listens.
for _ in $(seq 250); do "$names_program" >/dev/null 2>&1 && break; sleep 0.02; done
"$demo_services" 2>"$tmp/demo-services.log" &
pids+=($!)
for _ in $(seq 250); do
    [[ $("$names_program" 2>/dev/null) == *echo* ]] && break
    sleep 0.02
done

# The timing is pinned down by the stubs above; here a slow start of the
# real program on a loaded machine (or under the sanitizers) gets a second try.
expect_eventually() {
    local attempt
    for attempt in 1 2 3 4; do
        [[ $(complete_line "$2") == "$3" ]] && break
    done
    expect "$@"
}
expect_eventually "LiveNamesForCheck" "quarnel check " "counter echo kv"
expect_eventually "LiveNamesByPrefixForCall" "quarnel call c" "counter"
expect "LiveNamesNoMatch" "quarnel check x" ""

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
