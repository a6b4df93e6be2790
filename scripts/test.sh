#!/usr/bin/env bash
# Installs what is missing, builds the workspace and runs every test.
# Ends with one line "N passed, M failed, K skipped" and a non-zero status on any
# failure; each test program's result is printed as it ends.
#   scripts/test.sh                        everything
#   scripts/test.sh --packages-select mc   extra arguments go to colcon test
#   KORVANE_SANITIZE=1  the same on the AddressSanitizer/UBSan build (tests labelled
#                       "uml" are left out there: User-Mode Linux cannot host ASan)
set -uo pipefail
cd "$(dirname "$0")/.."
export PATH="/usr/bin:$PATH"

for a in "$@"; do
  case "$a" in
    -h | --help)
      sed -n '2,/^set -uo/p' "$0" | sed -e '/^set -uo/d' -e 's/^# \{0,1\}//'
      exit 0
      ;;
  esac
done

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

# colcon shows a package's output when the package is done; the longest (the
# system tests) take minutes, so each test program's result line is shown as
# it comes, from the package logs.
marker="$(mktemp)"
progress() {
  local f pkg total
  declare -A seen=()
  scan() {
    while IFS= read -r f; do
      pkg="${f%/stdout_stderr.log}"
      pkg="${pkg##*/}"
      total=$(wc -l <"$f")
      [ "$total" -gt "${seen[$pkg]:-0}" ] || continue
      sed -n "$((${seen[$pkg]:-0} + 1)),${total}p" "$f" |
        sed -nE "s/^ *([0-9]+\/[0-9]+) Test +#[0-9]+: ([^ ]+) \.*( *\*{0,3}[A-Za-z].*)$/[test] $pkg \1 \2 \3/p" |
        tr -s ' '
      seen[$pkg]=$total
    done < <(find "log$suffix" -path '*/test_*/*' -name stdout_stderr.log -newer "$marker" 2>/dev/null)
  }
  trap 'scan; exit 0' TERM
  while :; do
    sleep 2 &
    wait $!
    scan
  done
}
progress &
progress_pid=$!

colcon --log-base "log$suffix" test \
  --base-paths underlay src tools \
  --build-base "build$suffix" --install-base "install$suffix" \
  --event-handlers console_cohesion+ \
  --ctest-args "${ctest_args[@]}" \
  "$@"
colcon_status=$?
kill "$progress_pid" 2>/dev/null
wait "$progress_pid" 2>/dev/null
rm -f "$marker"

result=$(colcon test-result --test-result-base "build$suffix" --verbose 2>&1)
echo "$result"
summary=$(echo "$result" | grep -E '^Summary: ' | tail -n 1)
if [ -z "$summary" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
# colcon writes "1 error", "2 errors", "1 failure", ...
count() { echo "$summary" | grep -oE "[0-9]+ $1" | head -n 1 | grep -oE '^[0-9]+' || echo 0; }
total=$(count 'tests?')
errors=$(count 'errors?')
failures=$(count 'failures?')
skipped=$(count 'skipped')
failed=$((errors + failures))
passed=$((total - failed - skipped))
if [ "$colcon_status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1  # a test program that crashed before writing its result
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
