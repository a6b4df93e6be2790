#!/usr/bin/env bash
# Builds the Msg_Handler fuzz target with clang, libFuzzer, AddressSanitizer
# and UBSan, and runs it for a bounded time.
#   run_fuzz.sh [SECONDS]    (default 60)
#   INSTALL=dir              colcon install base holding korvane_interfaces (default: install/)
#   FUZZ_DIR=dir             keep the binary and corpus there (default: a temp dir)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pkg="$here/.."
secs="${1:-60}"
install="${INSTALL:-$pkg/../../install}"
dir="${FUZZ_DIR:-$(mktemp -d)}"
mkdir -p "$dir/corpus"

clang++ -std=c++17 -g -O1 -ffp-contract=off \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -D_GLIBCXX_SANITIZE_VECTOR -D_GLIBCXX_ASSERTIONS \
  -I "$pkg/src" -I "$install/korvane_interfaces/include/korvane_interfaces" \
  -I /usr/include/rosidl_runtime_cpp -I /usr/include/rosidl_runtime_c \
  -I /usr/include/rosidl_typesupport_interface \
  "$pkg/src/msg_handler.cpp" "$pkg/src/fault_codes.cpp" "$here/fuzz_msg_handler.cpp" \
  -o "$dir/fuzz_msg_handler"

# Seeds: one full frame of each decoded identifier (selector byte 0..6).
for i in 0 1 2 3 4 5 6; do
  printf "\\x0$i\\xff\\x00\\x61\\x04\\x46\\x14\\x62\\x80" >"$dir/corpus/seed$i"
done

"$dir/fuzz_msg_handler" -max_total_time="$secs" -max_len=69 -print_final_stats=1 "$dir/corpus"
