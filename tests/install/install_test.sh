#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a new user does after `cmake --install`, step by step, against a
# private prefix and a private registry socket:
#   1. the installed files are where the README says;
#   2. the manual pages render without a warning;
#   3. examples/hello-service builds against the installed package, with
#      CMake (find_package) and with pkg-config; examples/notes-service and
#      examples/ticker build and pass their tests, run with the installed
#      test helper;
#   4. the installed quarnel-registryd runs, hello-service registers with it,
#      and the installed quarnel lists and calls it, with exactly the expected
#      output;
#   5. the installed bash completion completes the new service's name;
#   6. the installed systemd units run the installed quarnel-registryd on
#      the default sockets, pass systemd's checks, and the system service is
#      sandboxed to an exposure of 2.5 at most.
# Every process started here is stopped on exit, whether the test passes or not.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -u

build=$1 source=$2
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
finish() {
    echo "$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
    exit
}

# check NAME EXPECTED ACTUAL
check() {
    if [[ $3 == "$2" ]]; then
        pass "$1"
    else
        fail "$1" "expected: $(printf '%q' "$2")" "got:      $(printf '%q' "$3")"
    fi
}

# --- 1. installed files --------------------------------------------------------
prefix=$tmp/prefix
if cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    pass "InstallSucceeds"
else
    fail "InstallSucceeds" "$(cat "$tmp/install.log")"
    finish
fi

# The library folder is lib, or lib/<multiarch> when the prefix was /usr.
pcfile=$(find "$prefix" -name quarnel.pc -print -quit)
libdir=$(dirname "$(dirname "${pcfile:-$prefix/lib/pkgconfig/quarnel.pc}")")
libexecdir=$prefix/libexec
missing=()
for f in \
    bin/quarnel bin/quarnel-bridge bin/quarnel-registryd bin/quarnel-demo-services bin/quarnelctl \
    "${libdir#"$prefix"/}/libquarnel.a" "${libdir#"$prefix"/}/libquarnel-testing.a" \
    include/quarnel/platform/ipc.h include/quarnel/platform/parcel.h \
    include/quarnel/platform/testing.h "${libdir#"$prefix"/}/pkgconfig/quarnel-testing.pc" \
    include/quarnel/platform/object.h include/quarnel/platform/registry.h \
    include/quarnel/platform/service_host.h include/quarnel/platform/status.h \
    "${libdir#"$prefix"/}/cmake/quarnel/quarnelConfig.cmake" \
    "${libdir#"$prefix"/}/cmake/quarnel/quarnelConfigVersion.cmake" \
    "${libdir#"$prefix"/}/cmake/quarnel/quarnelTargets.cmake" \
    "${libdir#"$prefix"/}/pkgconfig/quarnel.pc" \
    "${libexecdir#"$prefix"/}/quarnel/quarnel-names" \
    share/man/man1/quarnel.1.gz share/man/man1/quarnel-bridge.1.gz share/man/man1/quarnel-demo-services.1.gz \
    share/man/man1/quarnelctl.1.gz share/bash-completion/completions/quarnelctl \
    share/zsh/vendor-completions/_quarnelctl share/fish/vendor_completions.d/quarnelctl.fish \
    share/man/man3/quarnel-service.3.gz share/man/man8/quarnel-registryd.8.gz \
    share/bash-completion/completions/quarnel share/zsh/vendor-completions/_quarnel \
    share/fish/vendor_completions.d/quarnel.fish \
    lib/systemd/user/quarnel-registryd.socket lib/systemd/user/quarnel-registryd.service \
    lib/systemd/system/quarnel-registryd.socket lib/systemd/system/quarnel-registryd.service \
    share/doc/quarnel-dev/examples/hello-service/hello_service.cpp \
    share/doc/quarnel-dev/examples/hello-service/hello.qidl \
    share/doc/quarnel-dev/examples/ticker/ticker_watch.cpp share/doc/quarnel-dev/examples/ticker/ticker.qidl \
    "${libdir#"$prefix"/}/cmake/quarnel/QuarnelInterfaces.cmake" share/man/man1/quarnel-idl.1.gz \
    share/doc/quarnel-dev/services.md share/doc/quarnel-dev/writing-a-service.md \
    share/doc/quarnel-dev/limits.md share/doc/quarnel-dev/protocol.md share/doc/quarnel-dev/parcel.md; do

    [[ -e $prefix/$f ]] || missing+=("$f")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    pass "InstalledFilesArePresent"
else
    fail "InstalledFilesArePresent" "missing: ${missing[*]}"
fi
# Private headers stay private.
check "NoPrivateHeadersInstalled" "" "$(find "$prefix/include" -mindepth 3 -type d -o -path '*/internal/*')"
for program in quarnel quarnel-bridge quarnel-registryd quarnel-demo-services quarnelctl quarnel-idl; do
    [[ -x $prefix/bin/$program ]] || fail "ProgramsAreExecutable" "$program"
done

# --- 2. manual pages -------------------------------------------------------------
for page in man1/quarnel.1 man1/quarnelctl.1 man1/quarnel-bridge.1 man1/quarnel-demo-services.1 man1/quarnel-idl.1 man3/quarnel-service.3 \
    man8/quarnel-registryd.8; do
    file=$prefix/share/man/$page.gz
    [[ -f $file ]] || continue
    check "ManPageRendersWithoutWarnings $page" "" \
        "$(zcat "$file" | groff -ww -man -Tutf8 -z 2>&1)"
    if command -v mandoc >/dev/null; then
        check "ManPagePassesMandocLint $page" "" \
            "$(zcat "$file" | mandoc -T lint -W warning 2>&1 | sed 's/^<stdin>://')"
    fi
done

# --- 3. the example service, built against the installed package ---------------
example=$source/examples/hello-service
if cmake -S "$example" -B "$tmp/hello-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/hello-cmake.log" 2>&1 &&
    cmake --build "$tmp/hello-cmake" >>"$tmp/hello-cmake.log" 2>&1; then
    pass "ExampleBuildsWithFindPackage"
else
    fail "ExampleBuildsWithFindPackage" "$(tail -30 "$tmp/hello-cmake.log")"
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046 # the flags are words
# Without CMake the C++ of the description comes from quarnel-idl first.
if "$prefix/bin/quarnel-idl" generate -o "$tmp" "$example/hello.qidl" >"$tmp/hello-pc.log" 2>&1 &&
    c++ -std=c++20 $(pkg-config --cflags quarnel) -I"$tmp" "$example/hello_service.cpp" "$tmp/hello.qidl.cpp" \
        $(pkg-config --libs quarnel) -o "$tmp/hello-pkgconfig" >>"$tmp/hello-pc.log" 2>&1; then
    pass "ExampleBuildsWithPkgConfig"
else
    fail "ExampleBuildsWithPkgConfig" "$(tail -30 "$tmp/hello-pc.log")"
fi
check "PkgConfigVersion" "$(sed -n 's/^project(quarnel VERSION \([0-9.]*\).*/\1/p' \
    "$source/CMakeLists.txt")" "$(pkg-config --modversion quarnel)"

# The second example defers replies and calls a service of its own host. Its
# test runs it against a private registry with the installed test helper
# (quarnel::testing), which finds the installed daemon by itself: nothing
# on PATH or in the environment points there.
notes=$source/examples/notes-service
if cmake -S "$notes" -B "$tmp/notes" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/notes.log" 2>&1 &&
    cmake --build "$tmp/notes" >>"$tmp/notes.log" 2>&1; then
    pass "NotesExampleBuildsWithFindPackage"
    if (cd "$tmp/notes" && env -u QUARNEL_REGISTRY -u QUARNEL_REGISTRYD PATH=/usr/bin:/bin \
            ctest --output-on-failure) >>"$tmp/notes.log" 2>&1; then
        pass "NotesExampleTestPassesWithTheInstalledTestHelper"
    else
        fail "NotesExampleTestPassesWithTheInstalledTestHelper" "$(tail -30 "$tmp/notes.log")"
    fi
else
    fail "NotesExampleBuildsWithFindPackage" "$(tail -30 "$tmp/notes.log")"
fi

# The third example: a service that calls back the objects its clients
# subscribe, and a client without a host that subscribes, prints three
# ticks and exits.
ticker=$source/examples/ticker
if cmake -S "$ticker" -B "$tmp/ticker" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/ticker.log" 2>&1 &&
    cmake --build "$tmp/ticker" >>"$tmp/ticker.log" 2>&1; then
    pass "TickerExampleBuildsWithFindPackage"
    if (cd "$tmp/ticker" && env -u QUARNEL_REGISTRY -u QUARNEL_REGISTRYD PATH=/usr/bin:/bin \
            ctest --output-on-failure) >>"$tmp/ticker.log" 2>&1; then
        pass "TickerExampleTestPasses"
    else
        fail "TickerExampleTestPasses" "$(tail -30 "$tmp/ticker.log")"
    fi
else
    fail "TickerExampleBuildsWithFindPackage" "$(tail -30 "$tmp/ticker.log")"
fi

# --- 4. installed registryd, the example service, installed quarnel --------------
export QUARNEL_REGISTRY=$tmp/run/registry
mkdir -p "$tmp/run"
quarnel=$prefix/bin/quarnel

"$prefix/bin/quarnel-registryd" 2>"$tmp/registryd.log" &
pids+=($!)
# Until it answers: its socket file exists a moment before it listens.
for _ in $(seq 250); do "$quarnel" list >/dev/null 2>&1 && break; sleep 0.02; done

# start_hello PROGRAM: starts it and waits until the registry knows "hello".
start_hello() {
    "$1" 2>"$tmp/hello.log" &
    hello_pid=$!
    pids+=("$hello_pid")
    for _ in $(seq 250); do
        [[ $("$quarnel" check hello 2>/dev/null) == "Service hello: found" ]] && return 0
        sleep 0.02
    done
    return 1
}
stop_hello() {
    kill "$hello_pid" 2>/dev/null
    wait "$hello_pid" 2>/dev/null
    # The registry drops the name when the process is gone.
    for _ in $(seq 250); do
        [[ $("$quarnel" check hello 2>/dev/null) == "Service hello: not found" ]] && return
        sleep 0.02
    done
}

if [[ -x $tmp/hello-cmake/hello-service ]] && start_hello "$tmp/hello-cmake/hello-service"; then
    pass "ExampleRegistersWithInstalledRegistryd"
    check "ListShowsExample" $'Found 1 services:\n0\thello: [example.IHello]' \
        "$("$quarnel" list 2>&1)"
    check "CallExample" 'Result: Parcel(32 bytes) { s16 "hello, world" }' \
        "$("$quarnel" call hello 1 s16 world 2>&1)"
    check "CallExampleUnknownCode" \
        'Result: Parcel(0 bytes, error -95 unknown transaction code) { }' \
        "$("$quarnel" call hello 2 s16 world 2>&1)"
    check "CallExampleWithoutName" 'Result: Parcel(0 bytes, error -22 bad value) { }' \
        "$("$quarnel" call hello 1 2>&1)"
    check "CallExampleWithExtraValue" 'Result: Parcel(0 bytes, error -22 bad value) { }' \
        "$("$quarnel" call hello 1 s16 world null 2>&1)"

    # --- 5. the installed bash completion offers the new name ------------------
    # shellcheck source=/dev/null
    source "$prefix/share/bash-completion/completions/quarnel"
    # The names program gets 100 ms: a slow start of it on a loaded machine
    # gets another try.
    COMP_LINE="quarnel call he" COMP_POINT=15 COMP_WORDS=(quarnel call he) COMP_CWORD=2
    for _ in 1 2 3 4; do
        COMPREPLY=()
        _quarnel quarnel he call
        [[ ${COMPREPLY[*]} == hello ]] && break
    done
    check "InstalledBashCompletionOffersName" "hello" "${COMPREPLY[*]}"
    stop_hello
else
    fail "ExampleRegistersWithInstalledRegistryd" "$(cat "$tmp/registryd.log" "$tmp/hello.log")"
fi

if [[ -x $tmp/hello-pkgconfig ]] && start_hello "$tmp/hello-pkgconfig"; then
    check "CallPkgConfigBuild" 'Result: Parcel(44 bytes) { s16 "hello, pkg-config" }' \
        "$("$quarnel" call hello 1 s16 pkg-config 2>&1)"
    stop_hello
else
    fail "CallPkgConfigBuild" "$(cat "$tmp/hello.log")"
fi

# --- 6. the systemd units ----------------------------------------------------------
units=$prefix/lib/systemd
for kind in user system; do
    check "UnitRunsInstalledRegistryd $kind" "ExecStart=$prefix/bin/quarnel-registryd" \
        "$(grep '^ExecStart=' "$units/$kind/quarnel-registryd.service")"
done
check "UserSocketIsRuntimeDefault" "ListenStream=%t/quarnel/registry" \
    "$(grep '^ListenStream=' "$units/user/quarnel-registryd.socket")"
check "SystemSocketIsRootsDefault" "ListenStream=/run/quarnel/registry" \
    "$(grep '^ListenStream=' "$units/system/quarnel-registryd.socket")"
# systemd's own checks: directives, the ExecStart program, the man page
# Documentation= names; and the sandbox of the system service.
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$tmp/xdg-runtime"
    check "UserUnitsPassSystemdVerify" "" \
        "$(XDG_RUNTIME_DIR=$tmp/xdg-runtime MANPATH=$prefix/share/man: systemd-analyze --user \
            verify "$units"/user/quarnel-registryd.{socket,service} 2>&1)"
    check "SystemUnitsPassSystemdVerify" "" \
        "$(MANPATH=$prefix/share/man: systemd-analyze verify \
            "$units"/system/quarnel-registryd.{socket,service} 2>&1)"
    exposure=$(systemd-analyze security --offline=true --threshold=25 \
        "$units/system/quarnel-registryd.service" 2>&1)
    status=$?
    echo "    $(tail -1 <<<"$exposure")"
    check "SystemServiceExposureAtMost2.5" 0 "$status"
fi

finish
