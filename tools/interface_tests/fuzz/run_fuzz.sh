#!/usr/bin/env bash
# Builds the CDR deserialiser fuzz target with clang, libFuzzer, AddressSanitizer and UBSan
# against the workspace's install/ (run scripts/build.sh first), and runs it for a bounded
# time.
#   run_fuzz.sh [SECONDS]   (default 60)
#   FUZZ_DIR=dir            keep the build, corpus and any crash input there (default: a temp dir)
#   FUZZ_JOBS=n             parallel fuzzing processes (default 1)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
secs="${1:-60}"
dir="${FUZZ_DIR:-$(mktemp -d)}"
jobs="${FUZZ_JOBS:-1}"
mkdir -p "$dir/corpus"

set +u
# shellcheck disable=SC1091
source "$root/install/setup.bash"
set -u
cmake -S "$here/.." -B "$dir/build" -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log"
cmake --build "$dir/build" --target cdr_fuzz -j "$(nproc)" >"$dir/build.log"

# Seeds, little-endian behind the encapsulation header: the safe command, frame 0x401 and
# a fix, each once alone (split byte 255) and the first two as a pair.
safe='\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x78\x00\x00'
frame='\x00\x01\x00\x00\x01\x04\x00\x00\x08\x00\x00\x00\x00\x11\x22\x33\x44\x55\x66\x77\x08'
fix='\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x3f\x00\x00\x40\x40\x04\x00\x00\x00\xff\xff\xff\xff'
printf "\xff$safe" >"$dir/corpus/safe"
printf "\xff$frame" >"$dir/corpus/frame"
printf "\xff$fix" >"$dir/corpus/fix"
printf "\x60$frame$safe" >"$dir/corpus/frame_then_safe"

# From inside $dir: with several jobs libFuzzer writes a fuzz-N.log per job into the
# current directory.
cd "$dir"
"$dir/build/fuzz/cdr_fuzz" -max_total_time="$secs" -max_len=4096 -malloc_limit_mb=16 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$dir/" -print_final_stats=1 "$dir/corpus"
