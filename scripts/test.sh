#!/usr/bin/env bash
# Installs what is missing, builds the workspace and runs every test.
# Ends with one line "N passed, M failed" and a non-zero status on any failure.
#   KORVANE_SANITIZE=1  the same on the AddressSanitizer/UBSan build (tests labelled
#                       "uml" are left out there: User-Mode Linux cannot host ASan)
#   extra arguments go to colcon test (e.g. --packages-select mc)
set -uo pipefail
cd "$(dirname "$0")/.."
export PATH="/usr/bin:$PATH"

if [ "$(id -u)" -eq 0 ]; then
  scripts/deps.sh || exit 1
fi
scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }

suffix=""
ctest_args=(--output-on-failure)
if [ "${KORVANE_SANITIZE:-0}" = 1 ]; then
  suffix="-asan"
  ctest_args+=(-LE uml)
  # Debian's Fast DDS frees some readers through a base pointer of another size.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:new_delete_type_mismatch=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

colcon --log-base "log$suffix" test \
  --base-paths underlay src tools \
  --build-base "build$suffix" --install-base "install$suffix" \
  --event-handlers console_cohesion+ \
  --ctest-args "${ctest_args[@]}" \
  "$@"
colcon_status=$?

result=$(colcon test-result --test-result-base "build$suffix" --verbose 2>&1)
echo "$result"
summary=$(echo "$result" | grep -E '^Summary: ' | tail -n 1)
if [ -z "$summary" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
total=$(echo "$summary" | sed -E 's/^Summary: ([0-9]+) tests.*/\1/')
errors=$(echo "$summary" | sed -E 's/.* ([0-9]+) errors.*/\1/')
failures=$(echo "$summary" | sed -E 's/.* ([0-9]+) failures.*/\1/')
skipped=$(echo "$summary" | sed -E 's/.* ([0-9]+) skipped.*/\1/')
failed=$((errors + failures))
passed=$((total - failed - skipped))
if [ "$colcon_status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1  # a test program that crashed before writing its result
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
