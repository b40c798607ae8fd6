#!/usr/bin/env bash
# Builds the Debian package as Debian builds its own: compiler and linker
# flags from dpkg-buildflags (fortify, stack protector, relro, bind now),
# then CPack, then lintian.
#   packaging/build-deb.sh [build dir]     (default: build-deb)
# Leaves <build dir>/quorvel_<version>_<arch>.deb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-deb}"

"$root/scripts/install-deps.sh" --package

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# Build type None: the flags above are the whole set, as in a Debian build.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DQUORVEL_BUILD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvel
(cd "$build" && cpack -G DEB)

deb="$(ls "$build"/quorvel_*.deb)"
echo "lintian $deb (each tag it may show is explained in packaging/LINTIAN.md):"
lintian --display-info --pedantic --fail-on error "$deb"
