#!/usr/bin/env bash
# Installs what the build needs, builds the daemon and runs it in the
# current directory (it reads ./quorvel.<ext>, /etc/quorvel.<ext> or
# /etc/quorvel/quorvel.<ext>). Arguments are passed to the daemon.
set -euo pipefail
here="$(pwd)"
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DQUORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quorvel
bin="$(pwd)/build/quorvel"
cd "$here"
exec "$bin" "$@"
