#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Asks fish for the completions of command lines (`complete -C`) with the
# quarnel completion loaded, and compares the offered words exactly.
#
# Usage: fish_completion_test.sh COMPLETION_SCRIPT
set -u

script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf '#!/bin/sh\nprintf "counter\\necho\\n"\n' >"$tmp/names-fixed"
# Answers too late: what it prints then is not offered.
printf '#!/bin/sh\nsleep 3\necho late\n' >"$tmp/names-slow"
chmod +x "$tmp/names-fixed" "$tmp/names-slow"

passed=0 failed=0

# expect NAMES_PROGRAM NAME LINE EXPECTED
expect() {
    local got
    sed "s|@QUARNEL_NAMES_PROGRAM@|$tmp/$1|" "$script" >"$tmp/quarnel.fish"
    # fish lists the words sorted, each with its description after a tab.
    got=$(fish --no-config -c "source $tmp/quarnel.fish; complete -C '$3'" | cut -f1 | tr '\n' ' ')
    got=${got% }
    if [[ $got == "$4" ]]; then
        passed=$((passed + 1))
        echo "ok - $2"
    else
        failed=$((failed + 1))
        printf 'not ok - %s\n    line:     %s\n    expected: %s\n    got:      %s\n' "$2" "$3" "$4" "$got"
    fi
}

expect names-fixed CommandWords 'quarnel ' 'call check list'
expect names-fixed OptionOnDash 'quarnel -' '-h'
expect names-fixed NamesForCheck 'quarnel check ' 'counter echo'
expect names-fixed NamesByPrefixForCall 'quarnel call c' 'counter'
expect names-fixed NothingForCode 'quarnel call echo ' ''
expect names-fixed ArgumentWords 'quarnel call echo 7 ' 'i32 intent null s16'
expect names-fixed NothingForI32Value 'quarnel call echo 7 i32 ' ''
expect names-fixed ArgumentWordsAfterValue 'quarnel call echo 7 i32 4 s' 's16'
expect names-fixed IntentKeys 'quarnel call echo 7 intent ' \
    'action= categories= component= data= launchFlags= type='
expect names-fixed NothingForIntentValue 'quarnel call echo 7 intent action=' ''
expect names-fixed NothingAfterList 'quarnel list ' ''
expect names-slow SlowNamesProgramOffersNothing 'quarnel check ' ''

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
