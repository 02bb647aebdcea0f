#!/usr/bin/env bash
# Installs what is missing, builds the softphone and starts it.
# Arguments are passed to the program (for example --testnetwork).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# Of the configure's output, only its line on iLBC (found, or left out).
cmake -S . -B build -G Ninja | { grep -E '^-- iLBC: ' || true; }
cmake --build build -j"$(nproc)"
exec ./build/core/zorvelin "$@"
