#!/usr/bin/env bash
# The sandbox in one command: builds the daemon against loopback origins (in
# build-sandbox/), then runs the sandbox: a PBX playing call flows, a
# collector printing each event (down for 10 s once, while the daemon keeps
# the events in its spool), a PubNub-compatible server, and the daemon.
# Ctrl-C stops it. Arguments go to sandbox.py (--asterisk 11, --speed 2,
# --full, --duration S, --outage S). From another terminal:
# sandbox/quorvel-cmd GET_STATUS
#
# Ports: QUORVEL_SANDBOX_COLLECTOR_PORT (18643), QUORVEL_SANDBOX_PUBNUB_PORT
# (18690); the build follows them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUORVEL_SANDBOX_BUILD:-$root/build-sandbox}"
collector_port="${QUORVEL_SANDBOX_COLLECTOR_PORT:-18643}"
pubnub_port="${QUORVEL_SANDBOX_PUBNUB_PORT:-18690}"
export QUORVEL_SANDBOX_COLLECTOR_PORT="$collector_port" QUORVEL_SANDBOX_PUBNUB_PORT="$pubnub_port"

"$root/scripts/install-deps.sh"
# The collector speaks TLS with a throwaway CA made in $build/certs on the
# first run; the daemon built here trusts that CA instead of the system's.
cmake -S "$root" -B "$build" -DQUORVEL_BUILD_TESTS=OFF \
      -DQUORVEL_COLLECTOR_URL="https://127.0.0.1:$collector_port" \
      -DQUORVEL_PUBNUB_ORIGIN="http://127.0.0.1:$pubnub_port" \
      -DQUORVEL_CA_FILE="$build/certs/ca.pem" >/dev/null
echo "building the sandbox daemon in $build (the first build takes a few minutes)"
cmake --build "$build" -j"$(nproc)" --target quorvel >/dev/null
exec python3 "$root/sandbox/sandbox.py" --daemon "$build/quorvel" --certs "$build/certs" \
     --collector-port "$collector_port" --pubnub-port "$pubnub_port" "$@"
