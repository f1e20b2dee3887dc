#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/writing-a-service.md shows the example service in full: each file of
# examples/hello-service appears in the guide, byte for byte, as the code
# block that follows the line naming it (`examples/hello-service/FILE`).
# The EXAMPLES section of quarnel-service(3) shows the same code, less the
# file's opening comment.
#
# Usage: guide_test.sh SOURCE_DIR
set -u

source=$1
guide=$source/docs/writing-a-service.md
passed=0 failed=0
for file in hello.qidl CMakeLists.txt hello_service.cpp; do
    # The first fenced block after the line that names the file.
    shown=$(awk -v name="examples/hello-service/$file" '
        index($0, name) && !found { found = 1; next }
        found == 1 && /^```/ { found = 2; next }
        found == 2 && /^```/ { exit }
        found == 2 { print }' "$guide")
    if [[ $shown == "$(cat "$source/examples/hello-service/$file")" ]]; then
        passed=$((passed + 1)); echo "ok - GuideShows $file"
    else
        failed=$((failed + 1)); echo "not ok - GuideShows $file"
        diff <(printf '%s\n' "$shown") "$source/examples/hello-service/$file" | head -20
    fi
done
# The first example block of the manual page, with the roff escapes undone.
shown=$(awk '/^\.SH EXAMPLES/ { section = 1 } section && /^\.EX/ { inside = 1; next }
             inside && /^\.EE/ { exit } inside { print }' "$source/man/quarnel-service.3" |
        sed -e 's/\\-/-/g' -e 's/\\e/\\/g')
code=$(sed '1,/^[^/]/{/^\/\//d}' "$source/examples/hello-service/hello_service.cpp")
if [[ $shown == "$code" ]]; then
    passed=$((passed + 1)); echo "ok - ManPageShowsExample"
else
    failed=$((failed + 1)); echo "not ok - ManPageShowsExample"
    diff <(printf '%s\n' "$shown") <(printf '%s\n' "$code") | head -20
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
