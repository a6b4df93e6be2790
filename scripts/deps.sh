#!/usr/bin/env bash
# Installs every Debian package the workspace needs to build, test and run.
# Assumes root (as on the build machines); safe to run again.
set -euo pipefail

packages=(
  # build tooling and the parts of ROS 2 that Debian ships
  build-essential cmake git python3 python3-dev
  colcon python3-colcon-core python3-colcon-cmake python3-colcon-ros
  python3-colcon-test-result python3-colcon-package-selection python3-colcon-parallel-executor
  python3-colcon-output python3-colcon-library-path python3-colcon-bash python3-colcon-defaults
  python3-colcon-recursive-crawl python3-colcon-metadata python3-colcon-pkg-config
  python3-ament-package ament-cmake ament-cmake-ros ament-cmake-googletest
  libament-index-cpp-dev librcutils-dev librcpputils-dev
  rosidl-cmake rosidl-core rosidl-generator-c-cpp python3-rosidl
  librosidl-runtime-c-cpp-dev librosidl-typesupport-interface-dev
  librosidl-typesupport-introspection-c-cpp-dev
  libfastrtps-dev libfastcdr-dev libyaml-dev
  # the system's own dependencies
  nlohmann-json3-dev libjsoncpp-dev libpaho-mqtt-dev
  # tests, benchmarks, tooling
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients
  user-mode-linux kmod iproute2 can-utils procps psmisc
  clang clang-format libclang-rt-14-dev
)

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: run as root (apt-get install)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# mosquitto's package starts a system broker on port 1883; the tests start their own.
