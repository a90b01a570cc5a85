#!/usr/bin/env bash
# Configures and builds one of the project's build trees with CMake + Ninja.
#
#   scripts/build.sh release [targets...]  build/       Release, `palimbra` only
#   scripts/build.sh test    [targets...]  build-test/  RelWithDebInfo, all targets
#   scripts/build.sh asan    [targets...]  build-asan/  RelWithDebInfo + ASan/UBSan
#
# Naming targets builds only those (e.g. `scripts/build.sh test test_json`).
# Ninja picks the parallelism; set CMAKE_BUILD_PARALLEL_LEVEL to cap it on a
# shared machine.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

mode=${1:-release}
(($# > 0)) && shift
targets=("$@")

case "$mode" in
  release)
    dir="build"
    # The release tree builds the program only, so it needs no test framework.
    flags=(-DCMAKE_BUILD_TYPE=Release -DPALIMBRA_TESTS=OFF)
    ((${#targets[@]})) || targets=(palimbra)
    ;;
  test)
    dir="build-test"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    ;;
  asan)
    dir="build-asan"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALIMBRA_SANITIZE=ON)
    ;;
  *)
    echo "usage: $0 release|test|asan [targets...]" >&2
    exit 2
    ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}"

build=(cmake --build "$dir")
((${#targets[@]} == 0)) || build+=(--target "${targets[@]}")
"${build[@]}"
