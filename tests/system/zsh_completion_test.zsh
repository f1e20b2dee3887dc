#!/usr/bin/env zsh
# SPDX-License-Identifier: Apache-2.0
# Drives the zsh completion function _quarnel outside the line editor: the
# completion builtins (compadd, _describe, _message) are replaced by
# recorders that keep what would be offered, filtered by $PREFIX as compadd
# filters it; words, CURRENT and PREFIX are set as zsh sets them on Tab, and
# the offered words are compared exactly.
#
# Usage: zsh_completion_test.zsh COMPLETION_SCRIPT
setopt no_unset
zmodload zsh/datetime

script=$1
tmp=$(mktemp -d)
trap 'rm -rf $tmp' EXIT

integer passed=0 failed=0
typeset -a offered

compadd() {
  local -a items
  local -i from_arrays=0
  while (( $# )); do
    case $1 in
      -S|-d|-J|-X|-t) shift 2 ;;
      -a) from_arrays=1; shift ;;
      --) shift; break ;;
      -*) shift ;;
      *) break ;;
    esac
  done
  if (( from_arrays )); then
    local array
    for array in "$@"; do items+=("${(@P)array}"); done
  else
    items=("$@")
  fi
  local item
  for item in "${items[@]}"; do
    [[ $item == ${PREFIX}* ]] && offered+=("$item")
  done
  return 0
}
_describe() {
  local -a described=("${(@P)${@[-1]}}")
  compadd -- "${(@)described%%:*}"
}
_message() { offered+=("($1)") }

# Loads _quarnel as compinit would: autoloaded from a folder on fpath.
load_completion() {
  unfunction _quarnel _quarnel_service_names 2>/dev/null || true
  mkdir -p $tmp/functions
  sed "s|@QUARNEL_NAMES_PROGRAM@|$1|" $script >$tmp/functions/_quarnel
  fpath=($tmp/functions $fpath)
  autoload -Uz _quarnel
}

# expect NAME LINE EXPECTED: completing at the end of LINE offers EXPECTED.
expect() {
  local name=$1 line=$2 wanted=$3
  words=(${(z)line})
  [[ $line == *' ' ]] && words+=('')
  CURRENT=$#words
  PREFIX=$words[CURRENT]
  offered=()
  _quarnel
  if [[ "${offered[*]}" == "$wanted" ]]; then
    (( passed++ ))
    print -r -- "ok - $name"
  else
    (( failed++ ))
    print -r -- "not ok - $name"
    print -r -- "    line:     '$line'"
    print -r -- "    expected: '$wanted'"
    print -r -- "    got:      '${offered[*]}'"
  fi
}

print -r -- '#!/bin/sh
printf "counter\necho\norg.example:v1\n"' >$tmp/names-fixed
chmod +x $tmp/names-fixed
load_completion $tmp/names-fixed

expect CommandWordsAfterProgram 'quarnel ' 'list check call'
expect CommandWordsByPrefix 'quarnel c' 'check call'
expect OptionOnDash 'quarnel -' '-h'
expect CommandWordsAfterOption 'quarnel -h ' 'list check call'
expect NothingAfterList 'quarnel list ' ''
expect NamesForCheck 'quarnel check ' 'counter echo org.example:v1'
expect NamesByPrefixForCall 'quarnel call e' 'echo'
expect NameWithColon 'quarnel call org.example:' 'org.example:v1'
expect CodeIsDescribed 'quarnel call echo ' '(transaction code)'
expect ArgumentWordsAfterCode 'quarnel call echo 7 ' 'i32 s16 null intent'
expect ValueAfterI32 'quarnel call echo 7 i32 ' '(value)'
expect ValueAfterS16 'quarnel call echo 7 i32 1 s16 ' '(value)'
expect ArgumentWordsAfterValue 'quarnel call echo 7 s16 "a b" n' 'null'
expect IntentKeys 'quarnel call echo 7 intent ' \
  'action= data= type= launchFlags= component= categories='
expect IntentKeyByPrefix 'quarnel call echo 7 intent action=x c' 'component= categories='
expect IntentValue 'quarnel call echo 7 intent action=' '(value)'

# A names program that answers too late: what it prints then is not offered.
print -r -- '#!/bin/sh
sleep 3
echo late' >$tmp/names-slow
chmod +x $tmp/names-slow
load_completion $tmp/names-slow
expect SlowNamesProgramIsCutOff 'quarnel check ' ''

print -r -- "$passed passed, $failed failed"
(( failed == 0 ))
