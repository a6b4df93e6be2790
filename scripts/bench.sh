#!/usr/bin/env bash
# Runs every benchmark of the workspace and prints their figures for this
# machine. A benchmark reports; it never fails the run on a number: this script
# ends with status 0 unless the build fails.
#
# Where benchmarks are found (the convention for every package):
#   - a package folder (src/<pkg>, tools/<pkg>) with an executable bench/run_bench.sh:
#     that script is run, once, and runs the package's benchmarks itself (for
#     instance inside User-Mode Linux);
#   - otherwise every executable named bench_* in the package's build folder
#     (build/<pkg>/bench_*), run as it is, from the repository root.
# Each gets BUILD_BASE and INSTALL_BASE in its environment and the install's
# setup sourced, and at most KORVANE_BENCH_TIMEOUT seconds (default 600).
#
#   scripts/bench.sh                  build, then run them all
#   scripts/bench.sh radio_ctrl mc    only these packages
#   KORVANE_BENCH_NO_BUILD=1          use the existing build as it is
#   BUILD_BASE=... INSTALL_BASE=...   another colcon build and install base
set -uo pipefail
for a in "$@"; do
  case "$a" in
    -h | --help)
      sed -n '2,/^set -uo/p' "$0" | sed -e '/^set -uo/d' -e 's/^# \{0,1\}//'
      exit 0
      ;;
  esac
done
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root" || exit 1
export PATH="/usr/bin:$PATH"  # Debian's python3 carries the ROS tooling
export BUILD_BASE="${BUILD_BASE:-$root/build}"
export INSTALL_BASE="${INSTALL_BASE:-$root/install}"
limit="${KORVANE_BENCH_TIMEOUT:-600}"

if [ "${KORVANE_BENCH_NO_BUILD:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    scripts/deps.sh || exit 1
  fi
  echo "bench.sh: building (scripts/build.sh; log in $root/log/)"
  scripts/build.sh >/dev/null || { echo "bench.sh: build failed: see $root/log/latest_build" >&2; exit 1; }
fi
if [ ! -f "$INSTALL_BASE/setup.bash" ]; then
  echo "bench.sh: $INSTALL_BASE/setup.bash missing: build first" >&2
  exit 1
fi
set +u
# shellcheck disable=SC1091
. "$INSTALL_BASE/setup.bash"
set -u

echo "machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'),"\
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), kernel $(uname -r)"
echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"

wanted=("$@")
selected() {
  [ "${#wanted[@]}" -eq 0 ] && return 0
  local w
  for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}

ran=0
run_one() {  # run_one LABEL COMMAND...
  local label="$1"
  shift
  echo
  echo "==== $label"
  local start=$SECONDS
  timeout -k 10 "$limit" "$@"
  local st=$?
  ran=$((ran + 1))
  if [ "$st" -eq 124 ]; then
    echo "==== $label: stopped after the time limit of ${limit} s"
  elif [ "$st" -ne 0 ]; then
    echo "==== $label: ended with status $st"
  fi
  echo "==== $label: $((SECONDS - start)) s"
}

for dir in src/*/ tools/*/ underlay/*/; do
  dir="${dir%/}"
  [ -f "$dir/package.xml" ] || continue
  pkg="$(sed -n 's:.*<name>\(.*\)</name>.*:\1:p' "$dir/package.xml" | head -n 1)"
  [ -n "$pkg" ] || continue
  selected "$pkg" || continue
  if [ -x "$dir/bench/run_bench.sh" ]; then
    run_one "$pkg: $dir/bench/run_bench.sh" "$dir/bench/run_bench.sh"
    continue
  fi
  for exe in "$BUILD_BASE/$pkg"/bench_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    run_one "$pkg: $(basename "$exe")" "$exe"
  done
done

echo
echo "bench.sh: $ran benchmark(s) run"
exit 0
