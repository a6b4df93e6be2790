#!/usr/bin/env bash
# Fails when any C++ file in src/, underlay/ or tools/ differs from .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*' 'underlay/*' 'tools/*' | grep -E '\.(c|cc|cpp|h|hpp)$' || true)
[ "${#files[@]}" -eq 0 ] && exit 0
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files clean"
