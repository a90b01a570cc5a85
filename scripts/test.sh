#!/usr/bin/env bash
# The whole test run, as CI does it: dependencies, the test build, throwaway
# PostgreSQL and MariaDB servers, then every CTest test. The servers are
# stopped however the run ends; the exit status is CTest's.
#
# The suite runs twice: an optimised build (build-test/) and one under
# AddressSanitizer + UBSan (build-asan/), both against the same servers.
# PALIMBRA_ASAN=0 skips the sanitizer pass for a quicker local run.
# Afterwards every fuzz target runs briefly (scripts/fuzz.sh):
# PALIMBRA_FUZZ_SECONDS sets the seconds per target (default 30; longer campaigns by hand),
# PALIMBRA_FUZZ=0 skips fuzzing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

asan=${PALIMBRA_ASAN:-1}
fuzz=${PALIMBRA_FUZZ:-1}

bash scripts/install-deps.sh test
bash scripts/build.sh test
if [[ "$asan" == 1 ]]; then
  bash scripts/build.sh asan
fi

trap 'bash scripts/db.sh stop' EXIT
# Turn signals into an ordinary exit so that the EXIT trap still runs.
trap 'exit 130' INT
trap 'exit 143' TERM HUP
bash scripts/db.sh start
eval "$(bash scripts/db.sh env)"

status=0
ctest --test-dir build-test --output-on-failure -j2 || status=$?

if [[ "$asan" == 1 ]]; then
  echo "== tests under AddressSanitizer/UBSan (build-asan) =="
  asan_status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir build-asan --output-on-failure -j2 || asan_status=$?
  ((status != 0)) || status=$asan_status
fi

if [[ "$fuzz" == 1 ]]; then
  echo "== fuzz targets (${PALIMBRA_FUZZ_SECONDS:-30}s each) =="
  fuzz_status=0
  bash scripts/fuzz.sh "${PALIMBRA_FUZZ_SECONDS:-30}" || fuzz_status=$?
  ((status != 0)) || status=$fuzz_status
fi

exit "$status"
