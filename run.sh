#!/usr/bin/env bash
# Installs what the program needs and is missing, builds the program (zorvelin with the
# files beside it, not the tests) and starts it. Arguments are passed to the program
# (for example --testnetwork).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh run

# Configured once; after that, cmake --build configures again by itself where a CMake file
# changed. What the set-up installed since (packages, libilbc) may change what the
# configure finds, so that configures again too.
configured() {
  [ -f build/CMakeCache.txt ] && { [ -f build/build.ninja ] || [ -f build/Makefile ]; } || return 1
  local f
  for f in /var/lib/dpkg/status "${ZV_ILBC_PREFIX:-/usr/local}/lib/pkgconfig/libilbc.pc"; do
    if [ "$f" -nt build/CMakeCache.txt ]; then return 1; fi
  done
}
if ! configured; then
  # Of the configure's output, only its line on iLBC (found, or left out). A build
  # directory that ./test.sh configured keeps its tests; a new one has none.
  if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build | { grep -E '^-- iLBC: ' || true; }
  else
    cmake -S . -B build -G Ninja -DZV_BUILD_TESTS=OFF | { grep -E '^-- iLBC: ' || true; }
  fi
fi
cmake --build build -j"$(nproc)" --target zorvelin
exec ./build/core/zorvelin "$@"
