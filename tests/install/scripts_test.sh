#!/usr/bin/env bash
# The build's own scripts as an ordinary user meets them:
# ensure-deps asks only for what its target needs, finds nothing missing
# when nothing is, uses sudo only where it exists and only for what is
# missing, and without sudo prints the one apt-get line and goes on unless
# the target cannot; skipped-tests lists a ctest log's skips with their
# reasons. The tools are stubs on a PATH of their own.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

for header in /usr/include/gtest/gtest.h /usr/include/fuse3/fuse.h /usr/include/blkid/blkid.h; do
  [ -f "$header" ] || { echo "SKIPPED: needs $header for the exact lines of ensure-deps"; exit 0; }
done

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chown nobody "$work"
fi

# A PATH with every tool ensure-deps looks for, less those named.
make_path() {  # directory tool-to-leave-out...
  local dir=$1; shift
  mkdir -p "$dir"
  for tool in bash id sort; do ln -sf "$(command -v "$tool")" "$dir/$tool"; done
  for tool in cmake g++ make pkg-config fusermount3 getfattr rsync groff man dpkg-shlibdeps lintian \
              setpriv sfdisk mcopy mksquashfs clang++; do
    printf '#!/bin/sh\nexit 0\n' >"$dir/$tool"
    chmod 755 "$dir/$tool"
  done
  for tool in "$@"; do rm -f "$dir/$tool"; done
}
with_sudo() {  # directory: a sudo that records what it was asked to run
  printf '#!/bin/sh\necho "sudo $*" >>%s/sudo.log\nexit 0\n' "$work" >"$1/sudo"
  chmod 755 "$1/sudo"
}

status=0
check() {  # name expected-status expected-stderr directory target
  local name=$1 want_status=$2 want_err=$3 dir=$4 target=$5 got_status=0
  "${as_user[@]}" env -i PATH="$dir" "$source_dir/scripts/ensure-deps" "$target" >"$work/out" 2>"$work/err" ||
    got_status=$?
  if [ "$got_status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] || [ -s "$work/out" ]; then
    echo "FAIL: $name: status $got_status (want $want_status)"
    echo "--- stderr:"; cat "$work/err"; echo "--- wanted:"; echo "$want_err"; echo "--- stdout:"; cat "$work/out"
    status=1
  fi
}

make_path "$work/all"
check "nothing missing" 0 "" "$work/all" check
make_path "$work/no-peers" rsync lintian mcopy mksquashfs
check "build needs no test tools nor bench peers" 0 "" "$work/no-peers" build
check "demo needs no test tools" 0 "" "$work/no-peers" demo
check "check goes on without its optional tools" 0 \
"ensure-deps (check): missing lintian rsync; to install them, run as root:
  apt-get install lintian rsync
ensure-deps (check): going on without them (what needs them is left out or skipped)" "$work/no-peers" check
make_path "$work/no-cmake" cmake rsync
check "build stops without cmake" 1 \
"ensure-deps (build): missing cmake; to install them, run as root:
  apt-get install cmake
ensure-deps (build): cannot go on without cmake" "$work/no-cmake" build

# With sudo: called only when something is missing, for that only.
with_sudo "$work/all"
check "sudo never called for nothing" 0 "" "$work/all" check
[ ! -e "$work/sudo.log" ] || { echo "FAIL: sudo called with nothing missing:"; cat "$work/sudo.log"; status=1; }
with_sudo "$work/no-peers"
"${as_user[@]}" env -i PATH="$work/no-peers" "$source_dir/scripts/ensure-deps" bench >"$work/out" 2>&1 ||
  { echo "FAIL: bench through sudo"; cat "$work/out"; status=1; }
want="sudo apt-get update -qq
sudo apt-get install -y -qq mtools squashfs-tools"
[ "$(cat "$work/sudo.log")" = "$want" ] || { echo "FAIL: sudo asked for:"; cat "$work/sudo.log"; status=1; }

# The skip list of a ctest log: a GoogleTest skip, a script's, a parameter's
# suffix left out of the name, passed tests not listed.
mkdir -p "$work/build/Testing/Temporary"
cat >"$work/build/Testing/Temporary/LastTest.log" <<'LOG'
Start testing: Jan 04 15:22 UTC
----------------------------------------------------------
1/3 Testing: Loop.Attach
1/3 Test: Loop.Attach
Output:
----------------------------------------------------------
Running main() from gtest_main.cc
/src/tests/harness/loop_device.cpp:90: Skipped
needs root to attach loop devices with losetup

[  SKIPPED ] Loop.Attach (0 ms)
<end of output>
Test time =   0.00 sec
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------

2/3 Testing: Rows.Each/Two  # GetParam() = Two
2/3 Test: Rows.Each/Two  # GetParam() = Two
Output:
----------------------------------------------------------
[  PASSED  ] 1 test.
<end of output>
Test Passed.
----------------------------------------------------------

3/3 Testing: install.debian-package
3/3 Test: install.debian-package
Output:
----------------------------------------------------------
SKIPPED: needs lintian
<end of output>
----------------------------------------------------------
Test Pass Reason:
Skip regular expression found in output. Regex=[SKIPPED: ]
----------------------------------------------------------
End testing: Jan 04 15:22 UTC
LOG
want="
2 tests skipped:
  Loop.Attach: needs root to attach loop devices with losetup
  install.debian-package: needs lintian"
got=$("$source_dir/scripts/skipped-tests" "$work/build")
[ "$got" = "$want" ] || { echo "FAIL: skip list:"; echo "$got"; status=1; }
exit $status
