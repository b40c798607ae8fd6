#!/usr/bin/env bash
# The benchmark in one command: installs what it needs from Debian, makes a
# throwaway certificate for the loopback collector, builds the daemon against
# it, runs everything (about 15 minutes) and writes bench/RESULTS.md.
#
#   bench/run.sh                 the full run
#   bench/run.sh --quick         one short run of each, to try the setup (writes
#                                build-bench/RESULTS-quick.md instead)
#   bench/run.sh --only STEPS    only these steps, comma-separated, of: micro,
#                                limits, idle, cpu1000, storm, latency10k, burst,
#                                sustained, syscalls, keepalive (writes
#                                build-bench/RESULTS-only.md); e.g.
#                                --only limits,cpu1000,syscalls
# The raw figures of the last run are in build-bench/bench-run/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
args=()
out="$root/bench/RESULTS.md"
command="bench/run.sh"
while (($#)); do
  case "$1" in
    --quick)
      args+=(--quick)
      command+=" --quick"
      out="$root/build-bench/RESULTS-quick.md"
      shift ;;
    --only)
      [[ $# -ge 2 ]] || { echo "--only needs a list of steps" >&2; exit 2; }
      args+=(--only "$2")
      command+=" --only $2"
      [[ "$out" == "$root/bench/RESULTS.md" ]] && out="$root/build-bench/RESULTS-only.md"
      shift 2 ;;
    *)
      echo "usage: bench/run.sh [--quick] [--only STEP,STEP...]" >&2
      exit 2 ;;
  esac
done

. bench/rig.sh
rig_build quorvel quorvel-http1 ami_source micro_bench

python3 bench/bench.py --build "$build" --work "$work" --h1-port "$h1" --h2-port "$h2" \
  --out "$out" --command "$command" ${args[@]+"${args[@]}"}
