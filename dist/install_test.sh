#!/usr/bin/env bash
# Checks what `cmake --install` puts under a fresh prefix.
#   install_test.sh tree BUILD_DIR  the installed files, their modes, the paths the unit names,
#                                   the empty credentials, and that the manual page renders
#                                   without warnings
#   install_test.sh unit BUILD_DIR  systemd-analyze verify on the installed unit (exit 77: skipped)
set -euo pipefail
part=$1
build=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ $part == unit ]] && ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed; the unit is not verified"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --component backend --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install"
}

man1=$prefix/share/man/man1/backend.1.gz
unit=$prefix/lib/systemd/system/backend.service
envfile=$prefix/etc/backend/backend.env

case $part in
tree)
  expected=$(printf '%s\n' \
    "bin/backend 755" \
    "etc/backend/backend.env 600" \
    "lib/systemd/system/backend.service 644" \
    "share/doc/backend/changelog.gz 644" \
    "share/doc/backend/copyright 644" \
    "share/man/man1/backend.1.gz 644")
  actual=$(cd "$prefix" && find . ! -type d -printf '%P %m\n' | LC_ALL=C sort)
  [[ $actual == "$expected" ]] || fail "installed tree differs:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"

  grep -qx "ExecStart=$prefix/bin/backend" "$unit" || fail "unit does not start $prefix/bin/backend"
  grep -qx "EnvironmentFile=$envfile" "$unit" || fail "unit does not read $envfile"
  ! grep -qE '@[A-Z_]+@' "$unit" || fail "unit has an unfilled placeholder"

  # The credentials file names both variables for a shell and the service manager alike, and
  # leaves them empty: there is no built-in password.
  env -i bash -c 'set -a; . "$1"; [[ -v TEST_MQTT5_MQTT_USERNAME && -v TEST_MQTT5_MQTT_PASSWORD ]] &&
    [[ -z $TEST_MQTT5_MQTT_USERNAME$TEST_MQTT5_MQTT_PASSWORD ]]' _ "$envfile" ||
    fail "backend.env does not name both credentials with empty values"

  # Compressed reproducibly (gzip -n): deflate, no file name, no time stamp in the header.
  [[ $(od -An -tx1 -N8 "$man1" | tr -d ' \n') == 1f8b080000000000 ]] ||
    fail "manual page is not gzip -n output: $(od -An -tx1 -N8 "$man1")"

  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$man1" >"$tmp/man.out" 2>"$tmp/man.err" ||
    fail "man -l exited non-zero: $(cat "$tmp/man.err")"
  [[ ! -s $tmp/man.err ]] || fail "man -l warned: $(cat "$tmp/man.err")"
  grep -q "backend $(sed -n 's/^project(backend VERSION \([^ ]*\) .*/\1/p' "$(dirname "$0")/../CMakeLists.txt")" \
    "$tmp/man.out" || fail "manual page does not carry the project's version"
  zcat "$man1" | groff -ww -man -z 2>"$tmp/groff.err"
  [[ ! -s $tmp/groff.err ]] || fail "groff warned: $(cat "$tmp/groff.err")"
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "LOG LINES" "EXIT STATUS" SIGNALS FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$tmp/man.out" || fail "manual page lacks section $section"
  done
  for line in "connected to broker; pres Ctrl+C to stop" \
    "connection down; connection manager will retry" \
    "connected: session_present=false reason=0x00" \
    "server disconnected: reason=0x8b" \
    "client error: EOF"; do
    grep -qF -- "$line" "$tmp/man.out" || fail "manual page lacks the line \"$line\""
  done
  long=$(awk 'length > 80' "$tmp/man.out")
  [[ -z $long ]] || fail "manual page has lines wider than 80 columns:"$'\n'"$long"
  echo "installed tree, unit and manual page as expected"
  ;;
unit)
  # verify reads the unit as the service manager would: the binary it names must exist and its
  # Documentation= page must be found by man.
  out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify warned: $out"
  echo "systemd-analyze verify: no complaints"
  ;;
*)
  fail "unknown part $part"
  ;;
esac
