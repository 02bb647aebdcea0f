#!/usr/bin/env bash
# Installs what the program needs and is missing, builds the program (zorvelin with the
# files beside it, not the tests) and starts it. Arguments are passed to the program
# (for example --testnetwork).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh run

# Configured once; after that, cmake --build configures again by itself where a CMake file
# changed. What the set-up installed since (packages, libilbc) may change what the
# configure finds, so that configures again too, as does a libilbc that went away or moved.
# What was checked is kept in build/run.sh.checked, written after a configure went well
# (cmake leaves an unchanged cache as it was, so the cache's age tells nothing).
checked() {
  local status=${DPKG_ADMINDIR:-/var/lib/dpkg}/status pc libdir
  echo "packages: $(stat -c '%n %.9Y %s %i' "$status" 2>/dev/null)"
  if command -v pkg-config >/dev/null && pc=$(pkg-config --path libilbc 2>/dev/null); then
    libdir=$(pkg-config --variable=libdir libilbc 2>/dev/null || true)
    echo "libilbc: $(stat -c '%n %.9Y %s %i' "$pc" "$libdir"/libilbc.* 2>/dev/null)"
  else
    echo "libilbc: none"
  fi
}
now=$(checked)
configured() {
  [ -f build/CMakeCache.txt ] && { [ -f build/build.ninja ] || [ -f build/Makefile ]; } || return 1
  [ "$(cat build/run.sh.checked 2>/dev/null)" = "$now" ]
}
if ! configured; then
  # Of the configure's output, only its line on iLBC (found, or left out). A build
  # directory that ./test.sh configured keeps its tests; a new one has none.
  if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build | { grep -E '^-- iLBC: ' || true; }
  else
    cmake -S . -B build -G Ninja -DZV_BUILD_TESTS=OFF | { grep -E '^-- iLBC: ' || true; }
  fi
  echo "$now" > build/run.sh.checked
fi
cmake --build build -j"$(nproc)" --target zorvelin
exec ./build/core/zorvelin "$@"
