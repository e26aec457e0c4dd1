#!/usr/bin/env bash
# Builds the Debian package from a build tree with scripts/package and checks what an operator
# gets: the file name, the control fields, Depends against the libraries the binary needs, every
# path with its mode and owner, the conffile, maintainer scripts that never enable or start the
# service, and lintian without errors or unexpected warnings.
#   package_test.sh BUILD_DIR [SANITIZER]   (exit 77: skipped, for a sanitizer build)
set -euo pipefail
build=$1
[[ -z ${2-} ]] || {
  echo "SKIP: a $2-sanitized build is not packaged"
  exit 77
}
src=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
deb=$("$src/scripts/package" --build-dir "$build" --out "$tmp") || fail "scripts/package"

version=$(sed -n 's/^project(backend VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "backend_${version}_${arch}.deb" ]] || fail "package file is $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == backend ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the project has $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Installed-Size) ]] || fail "no Installed-Size"

# Depends names, for every library the binary needs, the package that ships it, with a version.
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" ./usr/bin/backend
depends=$(field Depends)
needed=$(objdump -p "$tmp/usr/bin/backend" | awk '$1 == "NEEDED" {print $2}')
[[ -n $needed ]] || fail "the binary needs no shared library?"
owner() { { dpkg -S "$1" 2>/dev/null || true; } | head -1 | cut -d: -f1; }
for lib in $needed; do
  path=$(readlink -f "$(ldconfig -p | awk -v lib="$lib" '$1 == lib {print $NF; exit}')")
  pkg=$(owner "$path")
  [[ -n $pkg ]] || pkg=$(owner "${path#/usr}")  # a merged /usr: dpkg knows the /lib path
  [[ -n $pkg ]] || fail "no package ships $lib"
  found=
  IFS=, read -ra items <<<"$depends"
  for item in "${items[@]}"; do
    item=${item# }
    [[ $item == "$pkg (>= "*")" ]] && found=1
  done
  [[ -n $found ]] || fail "Depends ($depends) lacks $pkg, which ships $lib"
done

# Every path, its mode and owner.
expected=$(printf '%s\n' \
  "drwxr-xr-x root/root ./etc/backend/" \
  "-rw------- root/root ./etc/backend/backend.env" \
  "drwxr-xr-x root/root ./lib/systemd/system/" \
  "-rw-r--r-- root/root ./lib/systemd/system/backend.service" \
  "-rwxr-xr-x root/root ./usr/bin/backend" \
  "drwxr-xr-x root/root ./usr/share/doc/backend/" \
  "-rw-r--r-- root/root ./usr/share/doc/backend/changelog.gz" \
  "-rw-r--r-- root/root ./usr/share/doc/backend/copyright" \
  "-rw-r--r-- root/root ./usr/share/man/man1/backend.1.gz")
actual=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' |
  grep -Ev '^d.* \./((etc|lib|lib/systemd|usr|usr/bin|usr/share|usr/share/doc|usr/share/man|usr/share/man/man1)/)?$' |
  LC_ALL=C sort -k3)
[[ $actual == "$expected" ]] || fail "package contents differ:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"

control=$tmp/control
dpkg-deb --control "$deb" "$control"
[[ $(cat "$control/conffiles") == /etc/backend/backend.env ]] || fail "conffiles: $(cat "$control/conffiles")"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" ./etc/backend/backend.env ./lib/systemd/system/backend.service
env -i bash -c 'set -a; . "$1"; [[ -v TEST_MQTT5_MQTT_USERNAME && -v TEST_MQTT5_MQTT_PASSWORD ]] &&
  [[ -z $TEST_MQTT5_MQTT_USERNAME$TEST_MQTT5_MQTT_PASSWORD ]]' _ "$tmp/etc/backend/backend.env" ||
  fail "the packaged backend.env does not name both credentials with empty values"
grep -qx 'ExecStart=/usr/bin/backend' "$tmp/lib/systemd/system/backend.service" || fail "unit's ExecStart"
grep -qx 'EnvironmentFile=/etc/backend/backend.env' "$tmp/lib/systemd/system/backend.service" ||
  fail "unit's EnvironmentFile"

# Installing never starts or enables the service: it has no credentials yet.
for script in "$control"/{preinst,postinst,prerm,postrm}; do
  [[ -e $script ]] || continue
  sh -n "$script" || fail "$(basename "$script") does not parse"
  if grep -v '^[[:space:]]*#' "$script" |
    grep -Eq '(systemctl|deb-systemd-invoke|deb-systemd-helper|invoke-rc.d)[^;&|]*[[:space:]](start|restart|try-restart|reload-or-restart|enable)\b'; then
    fail "$(basename "$script") starts or enables the service"
  fi
done

# lintian: no errors; the one warning kept is the credentials file's mode 0600, which it must have.
lintian --no-tag-display-limit "$deb" >"$tmp/lintian.out" 2>&1 || true
grep -v 'running with root privileges' "$tmp/lintian.out" >"$tmp/lintian.tags" || true
unexpected=$(grep -E '^[EW]: ' "$tmp/lintian.tags" |
  grep -vx 'W: backend: non-standard-file-perm 0600 != 0644 \[etc/backend/backend.env\]' || true)
[[ -z $unexpected ]] || fail "lintian:"$'\n'"$unexpected"
echo "package $(basename "$deb"): contents, metadata and lintian as expected"
