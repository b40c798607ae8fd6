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

scripts/install-deps.sh --bench

build="$root/build-bench"
work="$build/bench-run"
mkdir -p "$work"

# The collector's address is built into the daemon, so its ports are chosen
# once and kept while they stay free.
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
cmake --build "$build" -j"$(nproc)" --target quorvel quorvel-http1 ami_source micro_bench

python3 bench/bench.py --build "$build" --work "$work" --h1-port "$h1" --h2-port "$h2" \
  --out "$out" --command "$command" ${args[@]+"${args[@]}"}
