#!/usr/bin/env bash
# Builds the release program and answers one example request with it.
set -euo pipefail

# The request to send; any file under examples/ works.
EXAMPLE=examples/generate-orders.json

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bash scripts/install-deps.sh run
bash scripts/build.sh release
echo "== build/palimbra --pretty --request $EXAMPLE"
build/palimbra --pretty --request "$EXAMPLE"
