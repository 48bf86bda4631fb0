#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user gets: every
# program with its manual page (rendered without a warning) and its bash
# completion, and a library that a separate CMake project finds and links.
set -euo pipefail
build=$1
source_dir=$2
shift 2
programs=("$@")

missing=()
for tool in groff man; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: needs ${missing[*]} to render the manual pages (apt-get install groff-base man-db)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# An ordinary user installs into a prefix of their own.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  mkdir -p "$prefix"
  chown nobody "$work" "$prefix"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  # cmake --install records what it installed next to the build, which here
  # belongs to root; only that one file is handed over.
  touch "$build/install_manifest.txt"
  chown nobody "$build/install_manifest.txt"
else
  as_user=()
fi
"${as_user[@]}" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }

status=0
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || { echo "FAIL: $p not installed"; status=1; }
  page=$prefix/share/man/man1/$p.1.gz
  if [ ! -f "$page" ]; then
    echo "FAIL: no manual page for $p"; status=1; continue
  fi
  warnings=$(gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: $p.1 renders with warnings:"; echo "$warnings"; status=1
  fi
  MANWIDTH=80 man -l "$page" >/dev/null 2>"$work/man.err" || { echo "FAIL: man -l $p.1"; status=1; }
done
echo "installed: ${#programs[@]} programs"

# Each program's completion where bash-completion looks for it, loading
# the completion of that program.
completions=$prefix/share/bash-completion/completions
for p in "${programs[@]}"; do
  [ -f "$completions/$p" ] || { echo "FAIL: no bash completion for $p"; status=1; continue; }
  if command -v bash >/dev/null; then
    bash --norc --noprofile -c "source '$completions/$p' && complete -p $p" >/dev/null ||
      { echo "FAIL: the bash completion of $p does not load"; status=1; }
  fi
done

for h in y8fs.h y8fs_volume.h y8fs_table.h y8fs_check.h y8fs_format.h; do
  [ -f "$prefix/include/y8fs/$h" ] || { echo "FAIL: header $h not installed"; status=1; }
done
# The library's own headers stay in its tree.
for h in check_engine.h table_pass.h; do
  [ ! -e "$prefix/include/y8fs/$h" ] || { echo "FAIL: the library's own header $h is installed"; status=1; }
done
for path in "$prefix"/include/y8fs/*.h; do
  h=$(basename "$path")
  # Each one alone, with nothing on the include path but the installed ones:
  # the programs' own helpers are not part of the library.
  echo "#include <$h>" | "${CXX:-c++}" -std=c++20 -fsyntax-only -I"$prefix/include/y8fs" -x c++ - ||
    { echo "FAIL: header $h needs more than the installed headers"; status=1; }
done
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || {
  cat "$work/consumer.log"; echo "FAIL: consumer project"; exit 1; }
out=$("$work/consumer/consumer")
[ "$out" = "FirstDataSector 42" ] || { echo "FAIL: consumer printed '$out'"; status=1; }
out=$("$work/consumer/check_only")
[ "$out" = "cur_objects_beyond_max" ] || { echo "FAIL: check_only printed '$out'"; status=1; }
exit $status
