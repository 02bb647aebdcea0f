#!/usr/bin/env bash
# Installs what is missing, builds the softphone and starts it.
# Arguments are passed to the program (for example --testnetwork).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/core/zorvelin "$@"
