#!/usr/bin/env bash
# Cost of the largest requests against a bare parse of the same bytes.
#
#   bench/limits.sh [PALIMBRA_BINARY [SHAPE ...]]
#
# For each shape written by limits_gen.py it runs the program (best of
# LIMITS_RUNS=3) and a bare RapidJSON parse of the same file (best of three),
# one after the other, and prints CPU time (user + sys, which other load on
# the machine hardly moves) and peak RSS of both, with the program's ratios:
# time against the parse, and peak RSS against the request's size. The
# target is at most 3x and 4x.
#
# Then each shape again as one request inside a running `palimbra --serve`
# (limits_serve.py): CPU time, the peak resident growth the request causes
# and what the service keeps afterwards, over several runs in one service,
# with each answer compared with the one-shot program's.
# LIMITS_SERVE=0 leaves that part out; LIMITS_SERVE_RUNS=3 sets the runs.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$ROOT/build-test/palimbra}
shift || true
[[ -x "$bin" ]] || { echo "limits.sh: no program at $bin" >&2; exit 2; }
[[ -f /usr/include/rapidjson/document.h ]] || { echo "limits.sh: RapidJSON headers not found (apt-get install rapidjson-dev)" >&2; exit 2; }

work=${LIMITS_DIR:-$(mktemp -d)}
[[ -n "${LIMITS_DIR:-}" ]] || trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/req" "$work/ans"
g++ -O2 -std=c++17 "$ROOT/bench/bare_parse.cpp" -o "$work/bare"
cc -O2 -static "$ROOT/bench/rusage.c" -o "$work/rusage"
python3 "$ROOT/bench/limits_gen.py" "$work/req" "$@" >"$work/sizes"

# CPU seconds (from wait4, to the microsecond: /usr/bin/time prints
# hundredths) and peak RSS in KiB of one command, stopped after 300 s; its
# output goes to $1. The small static runner starts it: Linux carries the
# peak RSS of the image a process was forked from across exec, so a child
# of this script's Python (about 14 MiB) could never read below that.
measure() {
  local out=$1
  shift
  "$work/rusage" 300 "$out" "$@" | awk '{ printf "%.4f %d\n", $5, $3 }'
}

# The bare parse is the yardstick: best of three.
parse() {
  local best=
  for _ in 1 2 3; do
    read -r t _ < <(measure /dev/null "$work/bare" "$1")
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}

printf '%-18s %10s %9s %9s %7s %10s %7s %s\n' shape bytes parse_s prog_s time_x peak_MiB rss_x response
while read -r name size; do
  f="$work/req/$name.json"
  pt=$(parse "$f")
  # The program's best CPU time of LIMITS_RUNS runs and the largest peak.
  gt= gm=0
  for _ in $(seq "${LIMITS_RUNS:-3}"); do
    read -r t m < <(measure "$work/out" "$bin" --request "$f")
    gt=$(awk -v a="$gt" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    gm=$((m > gm ? m : gm))
  done
  head -c -1 "$work/out" | sha256sum | cut -d' ' -f1 >"$work/ans/$name.sha"
  resp=$(head -c 120 "$work/out" | tr -d '\n' | sed -E 's/^(.{0,90}).*/\1/')
  awk -v n="$name" -v s="$size" -v pt="$pt" -v gt="$gt" -v gm="$gm" -v r="$resp" -v rb="$(wc -c <"$work/out")" 'BEGIN {
    tx = pt > 0 ? gt / pt : 0
    printf "%-18s %10d %9.3f %9.3f %7.2f %10.1f %7.2f %d bytes: %s\n", n, s, pt, gt, tx, gm / 1024, gm * 1024 / s, rb, r
  }'
done <"$work/sizes"

if [[ "${LIMITS_SERVE:-1}" != 0 ]]; then
  echo
  echo "per request in one running service (--serve), ${LIMITS_SERVE_RUNS:-3} runs each:"
  files=()
  while read -r name _; do files+=("$work/req/$name.json"); done <"$work/sizes"
  python3 "$ROOT/bench/limits_serve.py" --bin "$bin" --bare "$work/bare" --runs "${LIMITS_SERVE_RUNS:-3}" \
    --answers "$work/ans" "${files[@]}"
fi
