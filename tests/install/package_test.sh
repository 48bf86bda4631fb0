#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs a
# program from there.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Architecture|Depends):'
dpkg -x "$deb" "$work/root"

"$work/root/usr/bin/volshow" --version
"$work/root/usr/bin/volbuild" --version
[ -f "$work/root/usr/share/man/man1/volshow.1" ] || { echo "no manual page in the package"; exit 1; }
[ -f "$work/root/usr/include/y8fs/y8fs.h" ] || { echo "no library header in the package"; exit 1; }
