#!/usr/bin/env bash
# Builds the Debian package, checks what the distribution asks of it (the
# programs and library stripped, compressed manual pages, Depends found from
# the binaries, a copyright file and a changelog, nothing that its checker
# lintian calls an error), unpacks it into a scratch root and runs a program
# from there. Without the packaging tools it is skipped, naming them.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

have() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]; }
missing=()
for tool in dpkg-deb dpkg-shlibdeps lintian readelf; do have "$tool" || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: needs ${missing[*]} (apt-get install dpkg-dev lintian binutils)"
  exit 0
fi

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Architecture|Depends):'
dpkg -x "$deb" "$work/root"
root=$work/root/usr
status=0

depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *"libc6 (>= "* ]] || { echo "FAIL: Depends not found from the binaries: $depends"; status=1; }

for program in "$root"/bin/* "$root"/lib/liby8fs.a; do
  if readelf -S "$program" 2>/dev/null | grep -q '\.debug_'; then
    echo "FAIL: $(basename "$program") has debug sections"; status=1
  fi
done
for page in "$root"/share/man/man1/*; do
  case $page in
    *.1.gz) gzip -t "$page" || { echo "FAIL: $(basename "$page") is no gzip file"; status=1; } ;;
    *) echo "FAIL: $(basename "$page") is not compressed"; status=1 ;;
  esac
done
[ -f "$root/share/man/man1/volshow.1.gz" ] || { echo "FAIL: no manual page in the package"; status=1; }
[ -f "$root/share/doc/y8tools/copyright" ] || { echo "FAIL: no copyright file"; status=1; }
[ -f "$root/share/doc/y8tools/changelog.gz" ] || { echo "FAIL: no changelog"; status=1; }
for h in y8fs.h y8fs_volume.h y8fs_table.h y8fs_check.h; do
  [ -f "$root/include/y8fs/$h" ] || { echo "FAIL: no library header $h in the package"; status=1; }
done
[ ! -e "$root/include/y8fs/check_engine.h" ] || { echo "FAIL: the checker's engine header is in the package"; status=1; }

# lintian warns of being run as root on its own standard error; its findings
# are on standard output, one tag a line.
lintian --pedantic --info "$deb" >"$work/lintian.log" 2>"$work/lintian.err" || true
if grep -q '^E: ' "$work/lintian.log" || grep -vq 'running with root privileges' "$work/lintian.err"; then
  echo "FAIL: lintian:"; cat "$work/lintian.log" "$work/lintian.err"; status=1
fi
grep '^W: ' "$work/lintian.log" || true

"$root/bin/volshow" --version
"$root/bin/volbuild" --version
exit $status
