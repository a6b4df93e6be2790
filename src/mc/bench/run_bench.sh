#!/usr/bin/env bash
# Runs the CAN bridge benchmark inside User-Mode Linux (one boot, vcan0 and lo up).
# Prints figures only. Expects a built workspace (scripts/build.sh):
#   src/mc/bench/run_bench.sh            uses build/ and install/ at the repo root
#   BUILD_BASE=... INSTALL_BASE=... src/mc/bench/run_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${BUILD_BASE:-$root/build}"
install="${INSTALL_BASE:-$root/install}"
bench="$build/mc/bench_mc"
[ -x "$bench" ] || { echo "run_bench.sh: $bench not built (scripts/build.sh)" >&2; exit 1; }
export PATH="/usr/bin:$PATH"
# shellcheck disable=SC1091
set +u; source "$install/setup.bash"; set -u
exec "$root/tools/uml/uml-run" -t 280 -- "$bench"
