#!/usr/bin/env bash
# What `cmake --install --component tools` puts under a fresh prefix: the two tools and their
# manual pages, nothing else; the pages render without a warning and within 80 columns, and
# the installed tools run.   install_test.sh BUILD_DIR
set -euo pipefail
build=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --component tools --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install"
}

expected=$(printf '%s\n' \
  "bin/mqtt-publish 755" \
  "bin/mqtt-subscribe 755" \
  "share/man/man1/mqtt-publish.1.gz 644" \
  "share/man/man1/mqtt-subscribe.1.gz 644")
actual=$(cd "$prefix" && find . ! -type d -printf '%P %m\n' | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "installed tree differs:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"

version=$(sed -n 's/^project(backend VERSION \([^ ]*\) .*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
for tool in mqtt-publish mqtt-subscribe; do
  page=$prefix/share/man/man1/$tool.1.gz
  [[ $(od -An -tx1 -N8 "$page" | tr -d ' \n') == 1f8b080000000000 ]] || fail "$tool.1.gz is not gzip -n output"
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$tmp/man.out" 2>"$tmp/man.err" ||
    fail "man -l $tool exited non-zero: $(cat "$tmp/man.err")"
  [[ ! -s $tmp/man.err ]] || fail "man -l $tool warned: $(cat "$tmp/man.err")"
  zcat "$page" | groff -ww -man -z 2>"$tmp/groff.err"
  [[ ! -s $tmp/groff.err ]] || fail "groff warned on $tool: $(cat "$tmp/groff.err")"
  grep -q "backend $version" "$tmp/man.out" || fail "$tool's manual page does not carry the version $version"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" DIAGNOSTICS SIGNALS EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$tmp/man.out" || fail "$tool's manual page lacks section $section"
  done
  long=$(awk 'length > 80' "$tmp/man.out")
  [[ -z $long ]] || fail "$tool's manual page has lines wider than 80 columns:"$'\n'"$long"

  # Every option of --help is in the manual page.
  "$prefix/bin/$tool" --help >"$tmp/help.out" || fail "$tool --help exited non-zero"
  grep -oE -- '--[a-z-]+' "$tmp/help.out" | sort -u >"$tmp/options"
  [[ -s $tmp/options ]] || fail "$tool --help lists no options"
  while read -r option; do
    grep -qF -- "$option" "$tmp/man.out" || fail "$tool's manual page does not describe $option"
  done <"$tmp/options"
  [[ $("$prefix/bin/$tool" --version) == "$tool $version" ]] || fail "$tool --version is not '$tool $version'"
done
echo "tools component, manual pages and --help as expected"
