#!/usr/bin/env bash
# Configures and builds one of the project's build trees with CMake + Ninja.
#
#   scripts/build.sh release [targets...]  build/       Release, `palimbra` only,
#                                                       profile-guided with GCC
#   scripts/build.sh bench   [targets...]  build-bench/ the same, with the benchmarks
#   scripts/build.sh test    [targets...]  build-test/  RelWithDebInfo, all targets
#   scripts/build.sh asan    [targets...]  build-asan/  RelWithDebInfo + ASan/UBSan
#
# Naming targets builds only those (e.g. `scripts/build.sh test test_json`).
# Ninja picks the parallelism; set CMAKE_BUILD_PARALLEL_LEVEL to cap it on a
# shared machine.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# Paths relative to the checkout, and no build folder in the hash, so that
# another clone on this machine (CI's) finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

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
  bench)
    # The release program beside the in-process benchmarks, built alike.
    dir="build-bench"
    flags=(-DCMAKE_BUILD_TYPE=Release -DPALIMBRA_TESTS=OFF -DPALIMBRA_BENCH=ON)
    ((${#targets[@]})) || targets=(palimbra throughput_bench rapidjson_parse)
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
    echo "usage: $0 release|bench|test|asan [targets...]" >&2
    exit 2
    ;;
esac

build=(cmake --build "$dir")
((${#targets[@]} == 0)) || build+=(--target "${targets[@]}")

# Release with GCC is built twice: instrumented, trained on the requests in
# examples/ and bench/training/, then again with the counts (see
# PALIMBRA_PGO in CMakeLists.txt). PALIMBRA_PGO=0 builds once, without.
if [[ ( "$mode" == release || "$mode" == bench ) && "${PALIMBRA_PGO:-1}" != 0 ]] && "${CXX:-c++}" --version 2>/dev/null | grep -q -E '^(g\+\+|c\+\+) '; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DPALIMBRA_PGO=generate
  cmake --build "$dir" --target palimbra
  find "$dir" -name '*.gcda' -delete
  for req in examples/version.json examples/generate-orders.json bench/training/*.json; do
    # Some training requests fail on purpose (a tree with findings); only
    # the counts matter here.
    "$dir/palimbra" --request "$req" >/dev/null 2>&1 || true
  done
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DPALIMBRA_PGO=use
else
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DPALIMBRA_PGO=
fi
"${build[@]}"
