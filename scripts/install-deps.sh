#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark palimbra.
# Idempotent: when everything is already installed, apt is not touched at all,
# so repeated runs cost a few dpkg-query calls.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  rapidjson-dev libfmt-dev libutf8proc-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  hyperfine python3 libc6-dev
  postgresql libpq-dev
  mariadb-server libmariadb-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  # "installed" only; a removed package keeps a "config-files" status.
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
as_root=()
if ((EUID != 0)); then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "install-deps: missing packages and not root (no sudo): ${missing[*]}" >&2
    exit 1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
