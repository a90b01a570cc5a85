#!/usr/bin/env bash
# Installs the Node.js tools that judge generated documents (an in-memory
# MongoDB query engine, the search clients' and model SDKs' request types, a
# JSON Schema validator and the TypeScript compiler) into
# tests/js/node_modules, and the TypeScript client's build tools into
# clients/typescript/node_modules, exactly as the committed lock files pin
# them. Skips an install when its lock file has not changed since the last
# one.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if ! command -v npm >/dev/null 2>&1; then
  echo "js-deps: npm not found; installing Debian's nodejs and npm" >&2
  as_root=()
  ((EUID == 0)) || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
fi

# The judges in tests/js, then the TypeScript client's build tools (the
# compiler and the schema-to-types generator) in clients/typescript.
for dir in "$ROOT/tests/js" "$ROOT/clients/typescript"; do
  cd "$dir"
  stamp=node_modules/.palimbra-lock
  if [[ -f "$stamp" ]] && cmp -s package-lock.json "$stamp"; then
    echo "js-deps: ${dir#"$ROOT"/}/node_modules matches package-lock.json"
    continue
  fi
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
done
