#!/usr/bin/env bash
# Builds the installable client packages into dist/:
#
#   dist/palimbra-<v>-py3-none-manylinux_2_<N>_x86_64.whl   the Python client with the program inside
#   dist/palimbra-<v>.tgz                                    the TypeScript client (npm)
#   dist/palimbra-linux-x64-<v>.tgz                          @palimbra/linux-x64, the program for npm,
#                                                            an optional dependency of the first
#
# The packaged program keeps glibc shared (PALIMBRA_STATIC=OFF: the C++
# runtime, fmt and utf8proc are linked in). The fully static release program
# loads libcurl and the name-service modules of the glibc it was built
# against, so it only works where that exact glibc is installed; the shared
# glibc build works on every Linux whose glibc is at least the newest
# symbol version it uses, which is what the wheel's manylinux tag states.
# It is built without profile-guided layout (PALIMBRA_PGO=0) into
# build-package/.
#
# PALIMBRA_PACKAGE_BIN=<path> packages that program instead of building one;
# PALIMBRA_DIST=<dir> writes the packages there instead of dist/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [[ "$(uname -s)-$(uname -m)" != Linux-x86_64 ]]; then
  echo "package: only Linux x86-64 packages are built (this is $(uname -s)-$(uname -m))" >&2
  exit 2
fi

bin=${PALIMBRA_PACKAGE_BIN:-}
if [[ -z "$bin" ]]; then
  cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALIMBRA_TESTS=OFF \
    -DPALIMBRA_STATIC=OFF -DPALIMBRA_PGO= >/dev/null
  cmake --build build-package --target palimbra
  bin=build-package/palimbra
fi

# The newest glibc symbol version the program needs decides the tag.
glibc=$(objdump -T "$bin" | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2,2n -u | tail -1)
if [[ -z "$glibc" ]]; then
  echo "package: $bin uses no versioned glibc symbol: is it the static build? Build with PALIMBRA_STATIC=OFF" >&2
  exit 1
fi
if ldd "$bin" | grep -v -E 'linux-vdso|libc\.so|libm\.so|ld-linux|libdl\.so|libpthread\.so|librt\.so' | grep -q '=>'; then
  echo "package: $bin needs shared libraries beyond glibc:" >&2
  ldd "$bin" >&2
  exit 1
fi
tag="manylinux_2_${glibc#GLIBC_2.}_x86_64"
version=$("$bin" --version)

out=${PALIMBRA_DIST:-dist}
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Python wheel.
python3 scripts/build-wheel.py "$bin" "$tag" "$out" >/dev/null

# npm: the platform package holding the program...
plat="$stage/linux-x64"
mkdir -p "$plat/bin"
install -m 755 "$bin" "$plat/bin/palimbra"
cat >"$plat/package.json" <<EOF
{
  "name": "@palimbra/linux-x64",
  "version": "$version",
  "description": "The palimbra program for Linux x86-64 (glibc $glibc or newer), used by the palimbra package",
  "os": ["linux"],
  "cpu": ["x64"],
  "libc": ["glibc"],
  "files": ["bin/palimbra"],
  "license": "UNLICENSED"
}
EOF
# ...and the library, which names it as an optional dependency.
(cd clients/typescript && { [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build)
lib="$stage/palimbra"
mkdir -p "$lib/dist"
cp clients/typescript/dist/*.js clients/typescript/dist/*.d.ts "$lib/dist/"
cp clients/typescript/README.md "$lib/" 2>/dev/null || true
node -e '
  const fs = require("fs");
  const [src, out, version] = process.argv.slice(1);
  const p = JSON.parse(fs.readFileSync(src, "utf8"));
  delete p.devDependencies;
  delete p.scripts;
  p.version = version;
  p.optionalDependencies = { "@palimbra/linux-x64": version };
  fs.writeFileSync(out, JSON.stringify(p, null, 2) + "\n");
' clients/typescript/package.json "$lib/package.json" "$version"
(cd "$out" && npm pack --silent "$plat" "$lib" >/dev/null)

echo "package: $bin ($glibc) -> $tag"
ls -l "$out"
