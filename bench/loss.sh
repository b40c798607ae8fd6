#!/usr/bin/env bash
# The stop and the spool under load (about 12 minutes): a SIGTERM and a
# kill -9 while events flow, the collector down a minute, the spool's cost
# in CPU and disk writes, the sustained rate, a spool at its bound, memory
# under overload, the AMI reader's longest waits at 20,000/s (a large
# backlog, a damaged spool, checkpoints), ten kill -9 in a row against a
# collector answering some 503s, a full disk in an outage; each beside the
# same figure without a spool where there is one, and for each spool run
# the account of its events. Mounts a tmpfs for the full disk: run as root. Installs what it needs from Debian and builds the daemon against
# the loopback collector as bench/run.sh does (the same build directory,
# ports and certificate), then runs bench/loss.py.
#
#   bench/loss.sh                 everything; writes the "Stop and spool"
#                                 section of bench/RESULTS.md
#   bench/loss.sh --only STEPS    only these steps, comma-separated, of: stop,
#                                 kill, outage, cost, sustained, bound,
#                                 overload, gap, kills, fulldisk (writes
#                                 build-bench/LOSS.md)
#   bench/loss.sh --title TITLE   the section "## TITLE" of bench/RESULTS.md
#                                 instead (with --only too), beside the others
#   bench/loss.sh --cpus 4,5      the whole rig (nginx, the source, the
#                                 daemon) pinned to these CPUs (taskset)
#   bench/loss.sh --help          every option (--reps, --outage, ...; any
#                                 of them writes build-bench/LOSS.md)
# The raw figures are in build-bench/bench-run/loss/results.json, each run's
# directory (the daemon's log, the source's record, the spool) beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
out="$root/bench/RESULTS.md"
command="bench/loss.sh"
args=()
cpus=""
title=""
while (($#)); do
  case "$1" in
    -h|--help)
      python3 bench/loss.py --help
      exit 0 ;;
    --out)
      [[ $# -ge 2 ]] || { echo "--out needs a file" >&2; exit 2; }
      out="$(realpath -m "$2")"
      command+=" --out $2"
      shift 2 ;;
    --cpus)
      [[ $# -ge 2 ]] || { echo "--cpus needs a list" >&2; exit 2; }
      cpus="$2"
      command+=" --cpus $2"
      shift 2 ;;
    --title)
      [[ $# -ge 2 ]] || { echo "--title needs a title" >&2; exit 2; }
      title="$2"
      command+=" --title \"$2\""
      shift 2 ;;
    --*)
      [[ $# -ge 2 ]] || { echo "$1 needs a value" >&2; exit 2; }
      args+=("$1" "$2")
      command+=" $1 $2"
      [[ "$out" == "$root/bench/RESULTS.md" ]] && out="$root/build-bench/LOSS.md"
      shift 2 ;;
    *)
      echo "usage: bench/loss.sh [--only STEP,STEP...] [OPTION VALUE...] (--help lists them)" >&2
      exit 2 ;;
  esac
done

. bench/rig.sh
rig_build quorvel ami_source

commit="$(git rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")"
if ! git diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null; then commit+=" with local changes"; fi
if [[ -n "$title" ]]; then
  [[ "$out" != "$root/build-bench/LOSS.md" ]] || out="$root/bench/RESULTS.md"
  args+=(--title "$title")
fi
pin=()
if [[ -n "$cpus" ]]; then pin=(taskset -c "$cpus"); fi
${pin[@]+"${pin[@]}"} python3 bench/loss.py --build "$build" --work "$work" --h1-port "$h1" --h2-port "$h2" \
  --out "$out" --command "$command" --commit "$commit" ${args[@]+"${args[@]}"}
