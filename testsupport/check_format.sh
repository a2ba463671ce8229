#!/usr/bin/env bash
# Fails when clang-format would change a C++ source or header of the tree (build folders and the
# generated key tables left out). Usage: check_format.sh [ROOT]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
mapfile -d '' files < <(find . \( -path ./build -o -path './.*' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "format: run clang-format -i on the files above" >&2
    exit 1
fi
echo "format: ${#files[@]} files clean"
