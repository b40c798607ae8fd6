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

scripts/install-deps.sh --bench

build="$root/build-bench"
work="$build/bench-run"
mkdir -p "$work"

# The collector's address is built into the daemon: the ports bench/run.sh
# chose are kept while they stay free.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_is_free() {
  python3 -c 'import socket, sys; s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
if [[ -f "$work/ports" ]]; then read -r h1 h2 < "$work/ports"; fi
if [[ -z "${h1:-}" ]] || ! port_is_free "$h1" || ! port_is_free "$h2"; then
  h1=$(free_port)
  h2=$(free_port)
  echo "$h1 $h2" > "$work/ports"
fi

if [[ ! -f "$work/collector.pem" ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -keyout "$work/collector.key" -out "$work/collector.pem" -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
fi

cmake -S . -B "$build" -DQUORVEL_BUILD_BENCH=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_WERROR=ON \
  -DQUORVEL_COLLECTOR_URL="https://127.0.0.1:$h2" \
  -DQUORVEL_BENCH_HTTP1_URL="https://127.0.0.1:$h1" \
  -DQUORVEL_CA_FILE="$work/collector.pem" \
  -DQUORVEL_PUBNUB_ORIGIN="http://127.0.0.1:1" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvel quorvel-http1 ami_source

python3 bench/soak.py --build "$build" --work "$work" --h1-port "$h1" --h2-port "$h2" \
  --out "$out" --command "$command" ${args[@]+"${args[@]}"}
