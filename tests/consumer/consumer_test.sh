#!/usr/bin/env bash
# Installs the library's component into a temporary prefix, checks what it holds, builds the
# consumer project (project/) against it and runs the driver on the project's program.
#   consumer_test.sh BUILD_DIR DRIVER CXX [CXX_FLAGS]
set -euo pipefail
build=$1
driver=$2
cxx=$3
flags=${4-}
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Installed as a packager does, under DESTDIR, and then moved: nothing in the tree may depend
# on the path it was installed to.
installed=$tmp/installed
DESTDIR=$tmp/root cmake --install "$build" --component backend_mqtt --prefix "$installed" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install --component backend_mqtt"
}
[[ ! -e $installed ]] || fail "the install wrote outside DESTDIR: $(cd "$installed" && find . ! -type d)"
prefix=$tmp/prefix
mv "$tmp/root$installed" "$prefix"

# The headers under the library's folder, the archives, the package config: nothing of the program.
files=$(cd "$prefix" && find . ! -type d -printf '%P\n' | LC_ALL=C sort)
stray=$(grep -Ev '^(include/backend_mqtt/(base|mqtt|mqtt/socks)/[a-z0-9_]+\.hpp|lib/libbackend_mqtt(_base|_socks)?\.a|lib/cmake/backend_mqtt/backend_mqtt(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake)$' <<<"$files" || true)
[[ -z $stray ]] || fail "the component installs more than the library:"$'\n'"$stray"
for file in include/backend_mqtt/mqtt/manager.hpp include/backend_mqtt/mqtt/socks/proxy.hpp \
  include/backend_mqtt/base/error.hpp lib/libbackend_mqtt.a lib/libbackend_mqtt_socks.a \
  lib/libbackend_mqtt_base.a lib/cmake/backend_mqtt/backend_mqttConfigVersion.cmake; do
  grep -qx "$file" <<<"$files" || fail "the component lacks $file"
done
quoted=$(grep -rn '#include "' "$prefix/include" || true)
[[ -z $quoted ]] || fail "installed headers still include from the source root:"$'\n'"$quoted"

cmake -S "$here/project" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" >"$tmp/configure.log" 2>&1 || {
  cat "$tmp/configure.log" >&2
  fail "the consumer project does not configure"
}
cmake --build "$tmp/build" --parallel 4 >"$tmp/build.log" 2>&1 || {
  cat "$tmp/build.log" >&2
  fail "the consumer project does not build"
}

CONSUMER_APP=$tmp/build/app "$driver"
