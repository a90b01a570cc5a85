#!/usr/bin/env bash
# Soak of the service mode (bench/soak.py): `palimbra --serve` at full rate
# for a set time with valid, invalid, model-bound and large lines mixed.
#
#   bash bench/soak.sh            10 minutes, the release program
#   bash bench/soak.sh 60         one minute
#   PALIMBRA_BIN=build-test/palimbra bash bench/soak.sh 30
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
seconds=${1:-600}
bin=${PALIMBRA_BIN:-}
if [[ -z "$bin" ]]; then
  bash scripts/build.sh release
  bin=$ROOT/build/palimbra
fi
exec python3 bench/soak.py --bin "$bin" --seconds "$seconds"
