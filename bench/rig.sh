# The benchmark rig's set-up, sourced by bench/run.sh and bench/soak.sh from
# the project root: installs what the rig needs from Debian, keeps the
# collector's ports and throwaway certificate in build-bench/bench-run, and
# builds the given targets of the daemon built against that collector.
#   rig_build TARGET...   sets build, work, h1 (HTTP/1.1 port), h2 (HTTP/2 port)

rig_build() {
  scripts/install-deps.sh --bench

  build="$(pwd)/build-bench"
  work="$build/bench-run"
  mkdir -p "$work"

  # The collector's address is built into the daemon, so its ports are
  # chosen once and kept while they stay free.
  local free_port='import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  local is_free='import socket, sys; s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))'
  h1="" h2=""
  if [[ -f "$work/ports" ]]; then read -r h1 h2 < "$work/ports"; fi
  if [[ -z "$h1" ]] || ! python3 -c "$is_free" "$h1" 2>/dev/null || ! python3 -c "$is_free" "$h2" 2>/dev/null; then
    h1=$(python3 -c "$free_port")
    h2=$(python3 -c "$free_port")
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
  cmake --build "$build" -j"$(nproc)" --target "$@"
}
