#!/usr/bin/env bash
# Builds the Debian package with CPack from the build folder and checks its
# control fields and that it holds the programs, the library, the headers,
# the package files, the manual pages, the completions and the unit under
# /usr, with the installed paths configured for /usr.
#
# Usage: package_test.sh BUILD_DIR
set -u

build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

passed=0 failed=0
check() {
    if [[ $3 == "$2" ]]; then
        passed=$((passed + 1)); echo "ok - $1"
    else
        failed=$((failed + 1)); echo "not ok - $1"
        printf '    expected: %q\n    got:      %q\n' "$2" "$3"
    fi
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "0 passed, 1 failed"
    exit 1
fi
deb=$(find "$tmp/out" -maxdepth 1 -name 'quarnel_*.deb' -print -quit)
check "PackageIsBuilt" "quarnel" "$(dpkg-deb -f "$deb" Package 2>&1)"
version=$(sed -n 's/^CPACK_PACKAGE_VERSION "\(.*\)"/\1/p;s/^set(CPACK_PACKAGE_VERSION "\(.*\)")/\1/p' \
    "$build/CPackConfig.cmake")
check "PackageVersion" "$version" "$(dpkg-deb -f "$deb" Version)"

libdir=/usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
missing=()
for f in /usr/bin/quarnel /usr/bin/registryd /usr/bin/demo-services \
    $libdir/libquarnel.a /usr/include/quarnel/platform/ipc.h \
    /usr/include/quarnel/platform/service_host.h \
    $libdir/cmake/quarnel/quarnelConfig.cmake $libdir/pkgconfig/quarnel.pc \
    /usr/libexec/quarnel/quarnel-names /usr/share/man/man1/quarnel.1 \
    /usr/share/man/man3/quarnel-service.3 /usr/share/man/man8/registryd.8 \
    /usr/share/bash-completion/completions/quarnel /usr/share/zsh/vendor-completions/_quarnel \
    /usr/share/fish/vendor_completions.d/quarnel.fish /usr/lib/systemd/user/registryd.service; do
    grep -qx -- "$f" <<<"$contents" || missing+=("$f")
done
check "PackageHoldsInstalledFiles" "" "${missing[*]}"

dpkg-deb -x "$deb" "$tmp/root"
check "PackagedCompletionUsesPackagedNamesProgram" \
    "_quarnel_names_program='/usr/libexec/quarnel/quarnel-names'" \
    "$(grep '^_quarnel_names_program=' "$tmp/root/usr/share/bash-completion/completions/quarnel")"
check "PackagedUnitUsesPackagedRegistryd" "ExecStart=/usr/bin/registryd" \
    "$(grep '^ExecStart=' "$tmp/root/usr/lib/systemd/user/registryd.service")"
# The static library must keep its symbols for linking.
check "PackagedLibraryKeepsSymbols" "yes" \
    "$(nm -C "$tmp/root$libdir/libquarnel.a" 2>/dev/null | grep -q 'T quarnel::defaultServiceManager()' && echo yes)"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
