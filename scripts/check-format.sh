#!/usr/bin/env bash
# Checks that the C++ files changed since BASE follow .clang-format.
#   scripts/check-format.sh [BASE]   BASE: a revision (default: the commit
#                                    before HEAD; every file when there is none)
# Prints what clang-format would change and fails if anything would.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --format

base=${1:-}
if [[ -z $base ]] && git rev-parse -q --verify HEAD~1 >/dev/null; then
  base=HEAD~1
fi
pattern=('*.cpp' '*.hpp')
if [[ -n $base ]]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- "${pattern[@]}")
else
  mapfile -t files < <(git ls-files -- "${pattern[@]}")
fi

bad=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -; then
    bad=1
  fi
done
if ((bad)); then
  echo "Not formatted: run clang-format -i on the files above." >&2
  exit 1
fi
echo "Format: ${#files[@]} changed C++ file(s) follow .clang-format"
