#!/usr/bin/env bash
# The README's test command on a minimal Debian 12 root made here by
# debootstrap, so that a step the default dependency set misses fails CI
# rather than passing on a machine that happens to have it. Kept lean: the
# whole build, and the package test, which needs the most of the machine.
#   .ci/fresh-debian.sh [ctest arguments]   (default: -L e2e -R install)
# Needs root. The Debian mirror is the one this machine's apt uses, read from
# /etc/apt/sources.list and /etc/apt/sources.list.d/ when the script runs.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
(($#)) || set -- -L e2e -R install
[[ $(id -u) -eq 0 ]] || { echo "fresh-debian: needs root" >&2; exit 1; }

command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

# The first Debian bookworm mirror of the machine's sources, one-line or
# deb822 form.
mirror="$(
  {
    cat /etc/apt/sources.list 2>/dev/null || true
    cat /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | awk '$1 == "deb" { for (i = 2; i < NF; i++) if ($i !~ /^\[/) { if ($(i + 1) == "bookworm") { print $i; exit } break } }'
)"
if [[ -z "$mirror" ]]; then
  mirror="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    /^$/ { if (suite && uri) { print uri; exit } uri = ""; suite = 0 }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
    END { if (suite && uri) print uri }' | head -n1)"
fi
[[ -n "$mirror" ]] || { echo "fresh-debian: no bookworm source in /etc/apt" >&2; exit 1; }

root="$(mktemp -d /var/tmp/quorvel-fresh.XXXXXX)"
cleanup() {
  for m in "$root/dev/pts" "$root/dev" "$root/proc" "$root/sys"; do
    mountpoint -q "$m" && umount -l "$m"
  done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

started=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || {
  tail -n 30 "$root.log" >&2
  exit 1
}
rm -f "$root.log"
# The machine's own sources (security updates among them), as a fresh
# install from the same mirror would have them.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && cp "$f" "$root$f"
done
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

mkdir -p "$root/quorvel"
tar -C "$repo" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$root/quorvel" -xf -
echo "fresh-debian: root ready in $((SECONDS - started)) s"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  bash -c 'cd /quorvel && scripts/test.sh "$@"' test.sh "$@"
echo "fresh-debian: passed in $((SECONDS - started)) s"
