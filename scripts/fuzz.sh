#!/usr/bin/env bash
# Builds the fuzz targets (clang 14 with libFuzzer, AddressSanitizer and
# UBSan, into build-fuzz/) and runs each for a bounded time. Fails on the
# first finding; the input that caused it is left in build-fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [seconds]      # seconds per target, default 60
#   PALIMBRA_FUZZ_SECONDS=30 bash scripts/fuzz.sh
#   PALIMBRA_FUZZ_TARGETS="generate regex" bash scripts/fuzz.sh
#
# The committed seeds in fuzz/corpus/<target>/ are read only; what the runs
# learn accumulates in build-fuzz/corpus/<target>/. A target's dictionary,
# fuzz/<target>.dict, is used when it exists.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# Paths relative to the checkout, and no build folder in the hash, so that
# another clone on this machine (CI's) finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

seconds=${1:-${PALIMBRA_FUZZ_SECONDS:-60}}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz: seconds must be a positive whole number, got '$seconds'" >&2
  exit 2
fi

CXX_FUZZ=${PALIMBRA_FUZZ_CXX:-clang++-14}
if ! command -v "$CXX_FUZZ" >/dev/null 2>&1; then
  echo "fuzz: $CXX_FUZZ not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX_FUZZ" "${launcher[@]}" \
  -DPALIMBRA_TESTS=OFF -DPALIMBRA_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow" >/dev/null

read -r -a all_targets <build-fuzz/fuzz_targets.txt
targets=(${PALIMBRA_FUZZ_TARGETS:-${all_targets[*]}})
cmake --build build-fuzz --target "${targets[@]/%/_fuzzer}"

mkdir -p build-fuzz/artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# pointer-overflow is recoverable only so that fuzz/ubsan.supp can excuse the
# JSON reader's header; every report that is not suppressed still halts.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/fuzz/ubsan.supp}
status=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  seeds=()
  [[ -d fuzz/corpus/$t ]] && seeds=("fuzz/corpus/$t")
  dict=()
  [[ -f fuzz/$t.dict ]] && dict=("-dict=fuzz/$t.dict")
  echo "== fuzz $t for ${seconds}s =="
  # -timeout: one input taking longer is a finding (a hang); the request
  # limit is 32 MiB, but small inputs find the same faults far faster.
  if ! "build-fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/${t}-" "${dict[@]}" \
      "$work" "${seeds[@]}" 2>"build-fuzz/${t}.log"; then
    echo "fuzz: $t found a problem; see build-fuzz/${t}.log and build-fuzz/artifacts/" >&2
    tail -n 60 "build-fuzz/${t}.log" >&2
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/${t}.log" | sed "s/^/  $t /"
done
exit "$status"
