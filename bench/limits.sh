#!/usr/bin/env bash
# Cost of the largest requests against a bare parse of the same bytes.
#
#   bench/limits.sh [PALIMBRA_BINARY [SHAPE ...]]
#
# For each shape written by limits_gen.py it runs the program and a bare
# RapidJSON parse of the same file, one after the other, and prints CPU time
# (user + sys, which other load on the machine hardly moves) and peak RSS of
# both, with the program's ratios: time against the parse, and peak RSS
# against the request's size. The target is at most 3x and 4x.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$ROOT/build-test/palimbra}
shift || true
[[ -x "$bin" ]] || { echo "limits.sh: no program at $bin" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "limits.sh: /usr/bin/time not found" >&2; exit 2; }

[[ -f /usr/include/rapidjson/document.h ]] || { echo "limits.sh: RapidJSON headers not found (apt-get install rapidjson-dev)" >&2; exit 2; }

work=${LIMITS_DIR:-$(mktemp -d)}
[[ -n "${LIMITS_DIR:-}" ]] || trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/req"
g++ -O2 -std=c++17 "$ROOT/bench/bare_parse.cpp" -o "$work/bare"
python3 "$ROOT/bench/limits_gen.py" "$work/req" "$@" >"$work/sizes"

# cpu seconds and peak RSS in KiB of one command; its output goes to $2.
measure() {
  local out=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$work/t" "$@" >"$out" 2>/dev/null || true
  tail -n1 "$work/t" | awk '{printf "%.2f %d\n", $1 + $2, $3}'
}

printf '%-18s %10s %9s %9s %7s %10s %7s %s\n' shape bytes parse_s prog_s time_x peak_MiB rss_x response
while read -r name size; do
  f="$work/req/$name.json"
  read -r pt pm < <(measure /dev/null "$work/bare" "$f")
  read -r gt gm < <(measure "$work/out" timeout 300 "$bin" --request "$f")
  resp=$(head -c 120 "$work/out" | tr -d '\n' | sed -E 's/^(.{0,90}).*/\1/')
  awk -v n="$name" -v s="$size" -v pt="$pt" -v gt="$gt" -v gm="$gm" -v r="$resp" -v rb="$(wc -c <"$work/out")" 'BEGIN {
    tx = pt > 0 ? gt / pt : 0
    printf "%-18s %10d %9.2f %9.2f %7.1f %10.1f %7.1f %d bytes: %s\n", n, s, pt, gt, tx, gm / 1024, gm * 1024 / s, rb, r
  }'
done <"$work/sizes"
