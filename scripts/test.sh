#!/usr/bin/env bash
# Installs what the build needs, builds the daemon and its tests, runs them.
#   scripts/test.sh                 the whole suite
#   QUORVEL_SANITIZE=ON scripts/test.sh   built with ASan+UBSan (build-asan/)
#   QUORVEL_TSAN=ON scripts/test.sh       built with TSan (build-tsan/)
#   QUORVEL_RELEASE=ON scripts/test.sh    built as a Release (build-release/)
# Arguments go to ctest (e.g. -L unit). Warnings fail these builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

dir=build
flags=(-DQUORVEL_WERROR=ON)
if [[ "${QUORVEL_RELEASE:-OFF}" == "ON" ]]; then
  dir=build-release
  flags+=(-DCMAKE_BUILD_TYPE=Release)
fi
if [[ "${QUORVEL_SANITIZE:-OFF}" == "ON" ]]; then
  dir=build-asan
  flags+=(-DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
if [[ "${QUORVEL_TSAN:-OFF}" == "ON" ]]; then
  dir=build-tsan
  flags+=(-DQUORVEL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$dir" -DQUORVEL_BUILD_TESTS=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
# alloc_dealloc_mismatch: memory freed by another allocator than the one that
# gave it (malloc and delete, new and free) stops the test.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# A race ends the process that has it, so a daemon started by an end-to-end
# test fails that test instead of printing to a log nobody reads.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" "$@"
