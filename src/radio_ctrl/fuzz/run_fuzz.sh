#!/usr/bin/env bash
# Builds the SBUS synchroniser/decoder fuzz target with clang, libFuzzer,
# AddressSanitizer and UBSan, and runs it for a bounded time.
#   run_fuzz.sh [SECONDS]   (default 60)
#   FUZZ_DIR=dir            keep the binary and corpus there (default: a temp dir)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pkg="$here/.."
secs="${1:-60}"
dir="${FUZZ_DIR:-$(mktemp -d)}"
mkdir -p "$dir/corpus"

clang++ -std=c++17 -g -O1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -D_GLIBCXX_SANITIZE_VECTOR -D_GLIBCXX_ASSERTIONS \
  -I "$pkg/include" \
  "$pkg/src/uart_handler.cpp" "$pkg/src/uart_termios2.cpp" "$here/sbus_fuzz.cpp" \
  -pthread -o "$dir/sbus_fuzz"

# Seeds: a centred frame and two frames run together after some junk.
centred='\x0f\xe0\x03\x1f\xf8\xc0\x07\x3e\xf0\x81\x0f\x7c\xe0\x03\x1f\xf8\xc0\x07\x3e\xf0\x81\x0f\x7c\x00\x00'
printf "$centred\x19" >"$dir/corpus/centred"
printf "\xaa\x0f\x00$centred$centred\x07\x1f" >"$dir/corpus/junk_two_frames"

"$dir/sbus_fuzz" -max_total_time="$secs" -max_len=4096 -print_final_stats=1 "$dir/corpus"
