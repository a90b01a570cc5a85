#!/usr/bin/env bash
# Installs the packages of scripts/package.sh the way a user would, with no
# registry reachable and no PALIMBRA_BIN: the wheel into a fresh virtual
# environment (pip --no-index), the npm tarball pair into an empty project
# (npm --offline, an empty cache and an unreachable registry). Each must
# answer a generate with the program it carries.
#
#   package_test.sh DIST_DIR
set -euo pipefail

dist=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

unset PALIMBRA_BIN
# No palimbra on PATH: only the packaged program can answer.
export PATH=/usr/bin:/bin
if command -v palimbra >/dev/null; then
  echo "package_test: a palimbra on PATH ($(command -v palimbra)) would hide the packaged one" >&2
  exit 1
fi
request="$ROOT/examples/generate-orders.json"

wheel=$(ls "$dist"/palimbra-*-py3-none-manylinux_*_x86_64.whl)
/usr/bin/python3 -m venv "$tmp/venv"
"$tmp/venv/bin/pip" install --quiet --no-index --no-deps --disable-pip-version-check "$wheel"
(cd "$tmp" && "$tmp/venv/bin/python" - "$request" <<'PY'
import json, os, sys
from palimbra import Client
req = json.load(open(sys.argv[1]))
c = Client()
assert c.binary.startswith(sys.prefix), f"not the packaged program: {c.binary}"
r = c.generate(req["backend"], req["config"], req["ast"], scope=req["scope"])
assert r.sql.startswith("SELECT") and r.args, r.response
print("wheel:", os.path.relpath(c.binary, sys.prefix), "->", r.sql[:40])
PY
)

mkdir "$tmp/app"
cd "$tmp/app"
echo '{"name": "app", "version": "1.0.0", "private": true, "type": "module"}' >package.json
npm install --offline --no-audit --no-fund --loglevel=error --cache "$tmp/npm-cache" \
  --registry http://127.0.0.1:9/ "$dist"/palimbra-linux-x64-*.tgz "$dist"/palimbra-[0-9]*.tgz
cat >app.mjs <<'JS'
import { readFileSync } from "node:fs";
import { Client } from "palimbra";
const req = JSON.parse(readFileSync(process.argv[2], "utf8"));
const c = new Client();
if (!c.binary.includes("node_modules/@palimbra/linux-x64/")) throw new Error(`not the packaged program: ${c.binary}`);
const r = await c.generate({ backend: req.backend, config: req.config, ast: req.ast, scope: req.scope });
if (!r.sql.startsWith("SELECT") || r.args.length === 0) throw new Error(JSON.stringify(r.response));
console.log("npm:", c.binary.slice(c.binary.indexOf("node_modules")), "->", r.sql.slice(0, 40));
JS
node app.mjs "$request"
