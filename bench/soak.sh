#!/usr/bin/env bash
# The soak, not run in CI: one daemon for an hour at 2,000 kept events/s,
# the PBX session dropped every 10 minutes, the collector restarted once.
# Installs what it needs from Debian, builds the daemon against the
# loopback collector as bench/run.sh does (the same build directory, ports
# and certificate), then runs bench/soak.py.
#
#   bench/soak.sh                  the hour; writes the soak section of
#                                  bench/RESULTS.md
#   bench/soak.sh --seconds 360    a shorter run: windows, drops and the
#                                  restart scale with it (a sixth of the run;
#                                  the restart halfway between the two drops
#                                  around the middle); any option writes
#                                  build-bench/SOAK.md instead
#   bench/soak.sh --help           every option: --rate, --window,
#                                  --drop-every, --pbx-down, --restart-at,
#                                  --collector-down, --warmup, --keepalive,
#                                  --http1, --out FILE
# It uses loopback ports: on a shared machine run it in a network namespace
# of its own, e.g. unshare -n sh -c 'ip link set lo up && bench/soak.sh'.
# Exits 1 when a goal is not met. The raw figures are in
# build-bench/bench-run/soak/results.json, the daemon's log (less its
# "invalid event type" lines) beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
out="$root/bench/RESULTS.md"
command="bench/soak.sh"
args=()
while (($#)); do
  case "$1" in
    -h|--help)
      python3 bench/soak.py --help
      exit 0 ;;
    --out)
      [[ $# -ge 2 ]] || { echo "--out needs a file" >&2; exit 2; }
      out="$(realpath -m "$2")"
      command+=" --out $2"
      shift 2 ;;
    --http1)
      args+=("$1")
      command+=" $1"
      [[ "$out" == "$root/bench/RESULTS.md" ]] && out="$root/build-bench/SOAK.md"
      shift ;;
    --*)
      [[ $# -ge 2 ]] || { echo "$1 needs a value" >&2; exit 2; }
      args+=("$1" "$2")
      command+=" $1 $2"
      [[ "$out" == "$root/bench/RESULTS.md" ]] && out="$root/build-bench/SOAK.md"
      shift 2 ;;
    *)
      echo "usage: bench/soak.sh [--seconds N] [--rate N] [OPTION VALUE...] (--help lists them)" >&2
      exit 2 ;;
  esac
done

. bench/rig.sh
rig_build quorvel quorvel-http1 ami_source

python3 bench/soak.py --build "$build" --work "$work" --h1-port "$h1" --h2-port "$h2" \
  --out "$out" --command "$command" ${args[@]+"${args[@]}"}
