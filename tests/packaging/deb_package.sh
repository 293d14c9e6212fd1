#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with CPack and checks its control fields and its contents, without
# installing it.
# Usage: deb_package.sh <build dir>
set -euo pipefail
BUILD=${1:?build dir}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
debs=("$WORK"/out/velquin_*_"$(dpkg --print-architecture)".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one velquin_<version>_<arch>.deb"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = velquin ] || fail "Package is '$(field Package)'"
[[ "$(field Version)" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version is '$(field Version)'"
# Depends comes from the libraries the programs link, plus the fonts the windows ask for.
depends=$(field Depends)
for needed in fonts-liberation 'libc6 (>= ' 'libqt6core6 (>= ' 'libqt6gui6 (>= ' \
    'libqt6widgets6 (>= ' 'libcurl4 (>= '; do
    [[ "$depends" == *"$needed"* ]] || fail "Depends '$depends' lacks '$needed'"
done
[[ "$(field Recommends)" == *qt6-wayland* ]] || fail "qt6-wayland is not recommended"
# apt can resolve every dependency on this system (simulation only, nothing is installed).
apt-get install --simulate --no-install-recommends "$deb" >"$WORK/apt.log" 2>&1 ||
    { cat "$WORK/apt.log" >&2; fail "apt cannot install the package"; }

# Layout: files owned by root, under /usr, nothing else.
dpkg-deb -c "$deb" >"$WORK/contents"
awk '$2 != "root/root" {print; bad = 1} END {exit bad}' "$WORK/contents" ||
    fail "files not owned by root"
awk '{print $6}' "$WORK/contents" | grep -Ev '^\./(usr/?.*)?$' &&
    fail "files outside /usr"
for path in usr/bin/velquin usr/libexec/velquin/velquin-fetch usr/share/applications/org.norlap.Velquin.desktop \
    usr/share/metainfo/org.norlap.Velquin.metainfo.xml \
    usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,256x256}/apps/org.norlap.Velquin.png \
    usr/share/doc/velquin/copyright usr/share/doc/velquin/LICENSE-artwork.md \
    usr/share/doc/velquin/changelog.gz usr/share/man/man1/velquin.1.gz; do
    grep -q " \./$path\$" "$WORK/contents" || fail "the package lacks /$path"
done
[ "$(grep -c ' \./usr/share/velquin/ForumGif/[^/]*\.gif$' "$WORK/contents")" -eq 51 ] ||
    fail "the package does not hold the 51 GIFs under /usr/share/velquin/ForumGif"

# The installed programs carry no path of the build machine and no debug symbols, and are built
# as Debian builds its own: full RELRO, every symbol bound at start, position-independent.
dpkg-deb -x "$deb" "$WORK/root"
for binary in "$WORK/root/usr/bin/velquin" "$WORK/root/usr/libexec/velquin/velquin-fetch"; do
    name=${binary#"$WORK/root"}
    readelf -d "$binary" | grep -E 'RPATH|RUNPATH' && fail "$name keeps a run path"
    file -b "$binary" | grep -q ', stripped' || fail "$name is not stripped"
    grep -q "$BUILD" "$binary" && fail "$name names the build directory"
    readelf -d "$binary" | grep -q 'BIND_NOW' || fail "$name is not bound at start (bind now)"
    readelf -lW "$binary" | grep -q 'GNU_RELRO' || fail "$name has no RELRO segment"
    readelf -h "$binary" | grep -q 'DYN (Position-Independent Executable' || fail "$name is not PIE"
done

# Lintian, pedantic, reports no tag at any level but classification.
lintian --pedantic --display-info --display-experimental \
    --fail-on error,warning,info,pedantic,experimental "$deb" >"$WORK/lintian.log" 2>&1 ||
    { cat "$WORK/lintian.log" >&2; fail "lintian reports the tags above"; }
echo "PASS: $(basename "$deb") has its dependencies and layout, is hardened and lintian-clean"
