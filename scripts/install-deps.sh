#!/usr/bin/env bash
# Installs the Debian packages quorvel needs to build, test and benchmark.
# Idempotent: packages already present are left as they are.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake pkg-config
  libasio-dev libssl-dev libnghttp2-dev zlib1g-dev
  nlohmann-json3-dev libyaml-dev libtomlplusplus-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# file: cpack's Debian generator reads the binaries' kind with it (the
# package test).
TEST_PKGS=(python3 python3-h2 python3-yaml openssl ca-certificates procps sqlite3 file)

want=("${BUILD_PKGS[@]}" "${TEST_PKGS[@]}")
if [[ "${1:-}" == "--bench" ]]; then
  want+=(nginx-light wrk nghttp2-client strace)
fi
if [[ "${1:-}" == "--package" ]]; then
  # The Debian package: cpack's dependency list, lintian, the manual page,
  # systemd-analyze (verify and security) for the unit.
  want+=(dpkg-dev fakeroot lintian man-db groff-base gzip systemd)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  # Boost.Beast's HTTP parser is a test-only referee of our own.
  want+=(clang libclang-rt-14-dev libboost-dev)
fi
if [[ "${1:-}" == "--format" ]]; then
  want+=(clang-format git)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
