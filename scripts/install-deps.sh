#!/usr/bin/env bash
# Installs the Debian 12 packages for one use of the repository:
#
#   scripts/install-deps.sh run    compilers and libraries to build and run palimbra (the default)
#   scripts/install-deps.sh test   run + GoogleTest, PostgreSQL and MariaDB servers, Node.js judges,
#                                  python3 with the Python client's test tools (also the service soak)
#   scripts/install-deps.sh bench  run + the benchmark library, hyperfine and python3
#   scripts/install-deps.sh draft  run + the PostgreSQL and MariaDB client libraries for palimbra-draft
#
# Each set asks only for what it needs: building and running the program
# needs no database server. Idempotent: when everything is already
# installed, apt is not touched at all, so repeated runs cost a few
# dpkg-query calls.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

set_name=${1:-run}

RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  rapidjson-dev libfmt-dev libutf8proc-dev
  libcurl4-openssl-dev libc6-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  libcpp-httplib-dev
  clang-14 libclang-rt-14-dev
  postgresql libpq-dev
  mariadb-server libmariadb-dev
  python3 python3-venv python3-pytest python3-jsonschema mypy
)
# Only the drafter links the database clients; palimbra never does.
DRAFT_PACKAGES=(
  libpq-dev libmariadb-dev
)
BENCH_PACKAGES=(
  libbenchmark-dev
  hyperfine python3
)

case "$set_name" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  bench) PACKAGES=("${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  draft) PACKAGES=("${RUN_PACKAGES[@]}" "${DRAFT_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [run|test|bench|draft]" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${PACKAGES[@]}"; do
  # "installed" only; a removed package keeps a "config-files" status.
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps ($set_name): all ${#PACKAGES[@]} packages present"
else
  echo "install-deps ($set_name): installing ${missing[*]}"
  as_root=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1; then
      as_root=(sudo)
    else
      echo "install-deps: missing packages and not root (no sudo): ${missing[*]}" >&2
      exit 1
    fi
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ "$set_name" == test ]]; then
  bash "$ROOT/scripts/js-deps.sh"
fi
