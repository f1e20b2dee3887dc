#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# quarnel-idl's command line: its exit statuses, the files generate writes,
# and format's output being canonical (formatting it again changes nothing).
#
# Usage: cli_test.sh QUARNEL_IDL SOURCE_DIR
set -u
idl=$1 source=$2
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
check() {  # NAME EXPECTED ACTUAL
    if [[ $2 == "$3" ]]; then passed=$((passed + 1)); echo "ok - $1"
    else failed=$((failed + 1)); echo "not ok - $1: expected [$2], got [$3]"; fi
}

counter=$source/demo-services/counter.qidl
sed 's/add(delta: i32)/add(delta: i64)/' "$counter" >"$tmp/changed.qidl"
"$idl" check "$counter" "$tmp/changed.qidl" >"$tmp/out"
check "CheckFindsABreakingChange" "1 breaking: method add (2): parameters: delta: type i32 became i64" \
    "$? $(cat "$tmp/out")"
"$idl" check "$counter" "$counter" >"$tmp/out"
check "CheckPassesTheSameVersion" "0 " "$? $(cat "$tmp/out")"
printf 'interface a.I {\n' >"$tmp/broken.qidl"
"$idl" format "$tmp/broken.qidl" 2>"$tmp/err" >/dev/null
check "AnInvalidFileIsStatus2" "2 $tmp/broken.qidl:2:1: error: the interface is not closed with '}'" \
    "$? $(cat "$tmp/err")"
printf 'interface a.I {\n    record IPeer { x: i32; }\n    callback b.IPeer { 1: m(); }\n}\n' >"$tmp/object.qidl"
"$idl" generate -o "$tmp" "$tmp/object.qidl" 2>"$tmp/err"
check "GenerateErrorsArePlaced" "2 $tmp/object.qidl:3:5: error: the name IPeer would be declared twice in the\
 generated code" "$? $(cat "$tmp/err")"
mkdir "$tmp/shared"
printf 'interface b.T {\n    1: m(o: object<b.X>);\n}\n' >"$tmp/shared/types.qidl"
printf 'import "shared/types.qidl";\ninterface a.I {}\n' >"$tmp/importer.qidl"
"$idl" format "$tmp/importer.qidl" 2>"$tmp/err" >/dev/null
check "ImportedErrorsArePlacedInTheirFile" "2 $tmp/shared/types.qidl:2:20: error: unknown callback interface b.X\
 (callback interfaces are declared or imported before use)" "$? $(cat "$tmp/err")"
"$idl" generate >/dev/null 2>&1
check "UsageIsStatus2" "2" "$?"

for file in "$counter" "$source/examples/notes-service/notes.qidl"; do
    "$idl" format "$file" >"$tmp/once.qidl" && "$idl" format "$tmp/once.qidl" >"$tmp/twice.qidl"
    check "FormatIsCanonical $(basename "$file")" "" "$(diff "$tmp/once.qidl" "$tmp/twice.qidl")"
done
"$idl" generate -o "$tmp" "$counter"
check "GenerateWritesHeaderAndSource" "0 counter.qidl.cpp counter.qidl.h" \
    "$? $(cd "$tmp" && echo counter.qidl.*)"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
