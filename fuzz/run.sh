#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one in turn.
#
#   fuzz/run.sh [SECONDS]   each target for SECONDS (default 60)
#   fuzz/run.sh --smoke     each target for about 8 s (CI)
#   fuzz/run.sh --crashes   replays the saved faults in fuzz/crashes/<target>/
#
# Names of targets after the first argument run those only, e.g.
# `fuzz/run.sh 300 http_codec http_referee`.
#
# Each target starts from a copy of its seeds (fuzz/corpus/<target>/) in
# build-fuzz/corpus/<target>/, which keeps what earlier runs found. An input
# that breaks a property is written to build-fuzz/artifacts/<target>/; the
# script goes on with the other targets and fails at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
mode=fuzz
case "${1:-}" in
  --smoke) seconds=8 ;;
  --crashes) mode=crashes ;;
  "") ;;
  *[!0-9]* | 0)
    echo "usage: fuzz/run.sh [SECONDS | --smoke | --crashes] [TARGET...]" >&2
    exit 2
    ;;
  *) seconds=$1 ;;
esac
(($#)) && shift

build=build-fuzz

scripts/install-deps.sh --fuzz
CXX=clang++-14 cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
# The targets fuzz/CMakeLists.txt defines.
mapfile -t targets <"$build/targets.txt"
if (($#)); then
  for t in "$@"; do
    if ! printf '%s\n' "${targets[@]}" | grep -qx -- "$t"; then
      echo "no fuzz target $t (targets: ${targets[*]})" >&2
      exit 2
    fi
  done
  targets=("$@")
fi

failed=()
for t in "${targets[@]}"; do
  if [[ $mode == crashes ]]; then
    inputs=(fuzz/crashes/"$t"/*)
    [[ -e ${inputs[0]} ]] || continue
    echo "== $t: ${#inputs[@]} saved fault(s)"
    if ! "$build/$t" -close_fd_mask=3 "${inputs[@]}" >"$build/$t.crashes.log" 2>&1; then
      failed+=("$t")
      tail -n 60 "$build/$t.crashes.log"
    fi
    continue
  fi
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$t"/* "$corpus"/
  echo "== $t: ${seconds}s from $(find "$corpus" -type f | wc -l) inputs"
  # -close_fd_mask=3: the daemon's log lines would drown the fuzzer's; the
  # sanitizers and the failed property still report.
  if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
      >"$build/$t.log" 2>&1; then
    failed+=("$t")
    grep -v '^#' "$build/$t.log" | tail -n 60
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added):' "$build/$t.log" | tr '\n' ' '
  echo "corpus now $(find "$corpus" -type f | wc -l)"
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
