#!/usr/bin/env bash
# Checks what `cmake --install` puts under a fresh prefix.
#   install_test.sh tree BUILD_DIR  the installed files, their modes, the unit's ExecStart,
#                                   and that the manual page renders without warnings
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
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install"
}

man1=$prefix/share/man/man1/backend.1
unit=$prefix/share/doc/backend/backend.service
envfile=$prefix/share/doc/backend/backend.env.example

case $part in
tree)
  expected=$(printf '%s\n' \
    "bin/backend 755" \
    "share/doc/backend/backend.env.example 644" \
    "share/doc/backend/backend.service 644" \
    "share/man/man1/backend.1 644")
  actual=$(cd "$prefix" && find . ! -type d -printf '%P %m\n' | LC_ALL=C sort)
  [[ $actual == "$expected" ]] || fail "installed tree differs:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"

  grep -qx "ExecStart=$prefix/bin/backend" "$unit" || fail "unit does not start $prefix/bin/backend"
  ! grep -qE '@[A-Z_]+@' "$unit" || fail "unit has an unfilled placeholder"

  # The example credentials file must set both variables for a shell and the service manager alike.
  env -i bash -c 'set -a; . "$1"; [[ -n ${TEST_MQTT5_MQTT_USERNAME-} && -n ${TEST_MQTT5_MQTT_PASSWORD-} ]]' \
    _ "$envfile" || fail "backend.env.example does not set both credentials"

  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$man1" >"$tmp/man.out" 2>"$tmp/man.err" ||
    fail "man -l exited non-zero: $(cat "$tmp/man.err")"
  [[ ! -s $tmp/man.err ]] || fail "man -l warned: $(cat "$tmp/man.err")"
  groff -ww -man -z "$man1" 2>"$tmp/groff.err"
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
