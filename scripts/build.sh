#!/usr/bin/env bash
# Builds the whole workspace (ROS 2 stand-ins in underlay/, the system in src/, test and
# benchmark tools in tools/) with colcon into build/ and install/.
#   KORVANE_WERROR=1   treat compiler warnings as errors (CI does)
#   KORVANE_SANITIZE=1 build with AddressSanitizer and UBSan (float-cast-overflow included)
#                      into build-asan/, install-asan/
#   extra arguments go to colcon build (e.g. --packages-up-to mc)
set -euo pipefail
cd "$(dirname "$0")/.."

# The ROS tooling lives in Debian's Python; a python3 earlier on PATH lacks its modules.
export PATH="/usr/bin:$PATH"

flags="-Wall -Wextra -Wpedantic"
[ "${KORVANE_WERROR:-0}" = 1 ] && flags="$flags -Werror"
suffix=""
build_type="RelWithDebInfo"
if [ "${KORVANE_SANITIZE:-0}" = 1 ]; then
  # GCC's "undefined" group leaves out float-to-integer overflow; it is asked for on its own.
  ub="undefined,float-cast-overflow"
  flags="$flags -fsanitize=address,$ub -fno-omit-frame-pointer -fno-sanitize-recover=$ub"
  suffix="-asan"
  build_type="Debug"
fi

colcon --log-base "log$suffix" build \
  --base-paths underlay src tools \
  --build-base "build$suffix" --install-base "install$suffix" \
  --event-handlers console_cohesion+ \
  --parallel-workers "$(nproc)" \
  --cmake-args \
    --no-warn-unused-cli \
    -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DCMAKE_BUILD_TYPE="$build_type" \
    "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_C_FLAGS=$flags" \
    -DBUILD_TESTING=ON \
  "$@"
