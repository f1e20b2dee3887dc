#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages, as CPack makes them from the build folder:
#   1. three packages, quarnel, quarnel-dev and quarnel-demo, with their
#      maintainer and the dependencies between them;
#   2. every file `cmake --install` puts under /usr is in exactly one of
#      them, and each holds what it is for;
#   3. Debian's conventions: the library in the multiarch folder,
#      compressed manual pages, copyright and changelog.Debian.gz, stripped
#      and hardened programs, units that run the packaged daemon;
#   4. lintian --pedantic reports no error and no warning (when LINTIAN is
#      given; its informational tags are printed);
#   5. into a private dpkg root: the tool package alone installs and serves;
#      the three upgrade it, the sockets enabled as Debian enables
#      socket-activated daemons, and an administrator's "disabled" kept
#      across the upgrade; remove, then purge, leave no file behind.
#
# Usage: package_test.sh BUILD_DIR [LINTIAN]
set -u

build=$1 lintian=${2:-}
tmp=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0
check() {
    if [[ $3 == "$2" ]]; then
        passed=$((passed + 1)); echo "ok - $1"
    else
        failed=$((failed + 1)); echo "not ok - $1"
        printf '    expected: %q\n    got:      %q\n' "$2" "$3"
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
    exit
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "0 passed, 1 failed"
    exit 1
fi
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")/\1/p' "$build/CPackConfig.cmake")-1
maintainer=$(cache QUARNEL_MAINTAINER)
declare -A deb
for package in quarnel quarnel-dev quarnel-demo; do
    deb[$package]=$tmp/out/${package}_${version}_$(dpkg --print-architecture).deb
done

# --- 1. control fields ---------------------------------------------------------
for package in quarnel quarnel-dev quarnel-demo; do
    check "PackageIsBuilt $package" "$package $version $maintainer" \
        "$(dpkg-deb -f "${deb[$package]}" Package Version Maintainer 2>&1 | cut -d' ' -f2- | paste -sd' ')"
done
check "MaintainerIsNoLocalAddress" "" "$(grep -i '@localhost' <<<"$maintainer")"
check "DemoNeedsTheRegistry" "quarnel (= $version)" \
    "$(dpkg-deb -f "${deb[quarnel-demo]}" Depends | grep -o "quarnel (= [^)]*)")"
check "DevRecommendsTheRegistry" "quarnel (= $version)" "$(dpkg-deb -f "${deb[quarnel-dev]}" Recommends)"

# --- 2. contents -----------------------------------------------------------------
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
for package in quarnel quarnel-dev quarnel-demo; do contents "${deb[$package]}"; done >"$tmp/packaged"
DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1
(cd "$tmp/stage" && find . ! -type d | sed 's|^\.||' | sort) >"$tmp/installed"
check "EveryInstalledFileInExactlyOnePackage" "" \
    "$(sort "$tmp/packaged" | uniq -d; comm -3 "$tmp/installed" <(sort -u "$tmp/packaged"))"

multiarch=$(c++ -print-multiarch)
holds() {  # PACKAGE FILE...: the files the package lacks
    local package=$1 file
    shift
    for file in "$@"; do grep -qx -- "$file" <(contents "${deb[$package]}") || echo "$file"; done
}
check "ToolPackageHolds" "" "$(holds quarnel /usr/bin/quarnel /usr/bin/quarnel-registryd \
    /usr/bin/quarnelctl /usr/share/man/man1/quarnelctl.1.gz \
    /usr/share/bash-completion/completions/quarnelctl \
    /usr/libexec/quarnel/quarnel-names /usr/share/man/man1/quarnel.1.gz \
    /usr/share/man/man8/quarnel-registryd.8.gz /usr/share/bash-completion/completions/quarnel \
    /usr/lib/systemd/system/quarnel-registryd.socket /usr/lib/systemd/system/quarnel-registryd.service \
    /usr/lib/systemd/user/quarnel-registryd.socket /usr/lib/systemd/user/quarnel-registryd.service)"
check "DevPackageHolds" "" "$(holds quarnel-dev /usr/lib/"$multiarch"/libquarnel.a \
    /usr/lib/"$multiarch"/pkgconfig/quarnel.pc /usr/lib/"$multiarch"/cmake/quarnel/quarnelConfig.cmake \
    /usr/include/quarnel/platform/ipc.h /usr/share/man/man3/quarnel-service.3.gz \
    /usr/bin/quarnel-idl /usr/share/man/man1/quarnel-idl.1.gz \
    /usr/share/doc/quarnel-dev/examples/hello-service/hello_service.cpp \
    /usr/share/doc/quarnel-dev/services.md /usr/share/doc/quarnel-dev/writing-a-service.md)"
check "DemoPackageHolds" "" "$(holds quarnel-demo /usr/bin/quarnel-demo-services \
    /usr/share/man/man1/quarnel-demo-services.1.gz)"
check "NoGenericNamesOnPath" "" "$(grep -x -e /usr/bin/registryd -e /usr/bin/demo-services "$tmp/packaged")"

# --- 3. conventions --------------------------------------------------------------------
root=$tmp/root
for package in quarnel quarnel-dev quarnel-demo; do dpkg-deb -x "${deb[$package]}" "$root"; done
check "ManPagesAreCompressed" "" "$(grep '^/usr/share/man/' "$tmp/packaged" | grep -v '\.gz$')"
for package in quarnel quarnel-dev quarnel-demo; do
    check "Copyright $package" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
        "$(head -1 "$root/usr/share/doc/$package/copyright")"
    check "ChangelogNamesThisVersion $package" "quarnel ($version) unstable; urgency=medium" \
        "$(zcat "$root/usr/share/doc/$package/changelog.Debian.gz" | head -1)"
done
# A program linked with the shared C library imports the stack protector's
# failure routine; a static one (quarnel) has no imports, and shows it by
# the canary checks in its code.
stack_protected() {
    if readelf -dW "$1" | grep -q NEEDED; then
        readelf --dyn-syms -W "$1" | grep -q __stack_chk_fail
    else
        objdump -d "$1" | grep -q '%fs:0x28'
    fi
}
for program in usr/bin/quarnel usr/bin/quarnel-registryd usr/bin/quarnel-demo-services \
    usr/libexec/quarnel/quarnel-names; do
    sections=$(readelf -SW "$root/$program")
    dynamic=$(readelf -dW "$root/$program")
    check "StrippedAndHardened $program" "no symbols, no debug, PIE, BIND_NOW, stack protector" \
        "$(grep -q -e '\.symtab' -e '\.debug_' <<<"$sections" || echo -n 'no symbols, no debug, ')$(
        readelf -hW "$root/$program" | grep -q 'DYN (Position-Independent' && echo -n 'PIE, ')$(
        grep -q 'BIND_NOW' <<<"$dynamic" && echo -n 'BIND_NOW, ')$(
        stack_protected "$root/$program" && echo -n 'stack protector')"
done
check "LibraryKeepsItsSymbols" "yes" \
    "$(nm -C "$root/usr/lib/$multiarch/libquarnel.a" 2>/dev/null | grep -q 'T quarnel::defaultServiceManager()' && echo yes)"
for kind in user system; do
    check "UnitRunsPackagedDaemon $kind" "ExecStart=/usr/bin/quarnel-registryd" \
        "$(grep '^ExecStart=' "$root/usr/lib/systemd/$kind/quarnel-registryd.service")"
done
check "CompletionUsesPackagedNamesProgram" "_quarnel_names_program='/usr/libexec/quarnel/quarnel-names'" \
    "$(grep '^_quarnel_names_program=' "$root/usr/share/bash-completion/completions/quarnel")"

# --- 4. lintian -------------------------------------------------------------------------
if [[ -n $lintian ]]; then
    "$lintian" --pedantic --display-info "${deb[@]}" 2>&1 | grep -v 'root privileges' >"$tmp/lintian"
    sed 's/^/    /' "$tmp/lintian"
    check "LintianFindsNoErrorOrWarning" "" "$(grep -E '^[EW]:' "$tmp/lintian")"
else
    echo "# lintian is not installed: skipped (scripts/bootstrap test installs it)"
fi

# --- 5. install, upgrade, remove, purge into a private root ---------------------------
# The maintainer scripts run outside the root with DPKG_ROOT set, which
# deb-systemd-helper honours; the programs run from the root, on this
# system's libraries.
dpkgroot=$tmp/dpkgroot
mkdir -p "$dpkgroot/var/lib/dpkg/info" "$dpkgroot/var/lib/dpkg/updates"
touch "$dpkgroot/var/lib/dpkg/status" "$dpkgroot/var/lib/dpkg/available"
indpkgroot() {
    dpkg --root="$dpkgroot" --force-script-chrootless --force-depends --force-not-root "$@" \
        >>"$tmp/dpkg.log" 2>&1
}
# The previous build: the same packages, one Debian revision earlier.
for package in quarnel quarnel-dev quarnel-demo; do
    dpkg-deb -R "${deb[$package]}" "$tmp/old-$package"
    sed -i "s/^Version: .*/Version: ${version%-*}-0/; s/(= $version)/(= ${version%-*}-0)/" \
        "$tmp/old-$package/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tmp/old-$package" "$tmp/old-$package.deb" >/dev/null
done
wants=etc/systemd/system/sockets.target.wants/quarnel-registryd.socket
userwants=etc/systemd/user/sockets.target.wants/quarnel-registryd.socket

indpkgroot -i "$tmp/old-quarnel.deb"
check "ToolPackageAloneInstalls" "ii" "$(dpkg --root="$dpkgroot" -l quarnel 2>/dev/null | awk '/^ii/ {print $1}')"
check "SocketsEnabledOnInstall" "system user" \
    "$([[ -L $dpkgroot/$wants ]] && echo -n system)$([[ -L $dpkgroot/$userwants ]] && echo -n ' user')"
export QUARNEL_REGISTRY=$tmp/registry
"$dpkgroot/usr/bin/quarnel-registryd" 2>"$tmp/registryd.log" &
pids+=($!)
for _ in $(seq 250); do "$dpkgroot/usr/bin/quarnel" list >/dev/null 2>&1 && break; sleep 0.02; done
check "ToolPackageAloneServes" "Found 0 services:" "$("$dpkgroot/usr/bin/quarnel" list 2>&1)"

# An administrator disables the system socket; the upgrade keeps it so.
systemctl --root="$dpkgroot" disable quarnel-registryd.socket >/dev/null 2>&1
indpkgroot -i "${deb[quarnel]}" "${deb[quarnel-dev]}" "${deb[quarnel-demo]}"
check "UpgradeInstallsAllThree" "ii quarnel $version ii quarnel-demo $version ii quarnel-dev $version" \
    "$(dpkg --root="$dpkgroot" -l 'quarnel*' 2>/dev/null | awk '/^ii/ {printf "%s%s %s %s", sep, $1, $2, $3; sep=" "}')"
check "UpgradeKeepsTheAdministratorsChoice" "disabled" "$([[ -L $dpkgroot/$wants ]] || echo disabled)"

indpkgroot -r quarnel-demo quarnel-dev quarnel
check "RemoveLeavesOnlyTheUnitsState" "" \
    "$(cd "$dpkgroot" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './etc/systemd/*' \
        ! -path './var/lib/systemd/*')"
indpkgroot -P quarnel-demo quarnel-dev quarnel
check "PurgeLeavesNothing" "" "$(cd "$dpkgroot" && find . ! -type d ! -path './var/lib/dpkg/*')"
[[ $failed -eq 0 ]] || sed 's/^/    dpkg: /' "$tmp/dpkg.log"

finish
