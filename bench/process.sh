#!/usr/bin/env bash
# Whole-process cost of one request: times the release `palimbra` answering
# each request file against a program that does nothing at all, built with the
# same static C++ runtime, in one hyperfine run so both see the same machine
# state. What is left above the trivial program is our start-up plus the work.
#
#   bench/process.sh [request.json ...]     (default: examples/version.json bench/requests/typical-generate.json)
#
# Results go to build/bench/process.json (hyperfine's JSON export).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

requests=("$@")
((${#requests[@]})) || requests=(examples/version.json bench/requests/typical-generate.json)
for r in "${requests[@]}"; do
  [[ -f "$r" ]] || {
    echo "process.sh: no such request file: $r" >&2
    exit 2
  }
done

bash scripts/install-deps.sh bench
command -v hyperfine >/dev/null || {
  echo "process.sh: hyperfine not found (run scripts/install-deps.sh bench)" >&2
  exit 1
}

bash scripts/build.sh release

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
echo 'int main() { return 0; }' >"$tmp/trivial.cpp"
g++ -O2 -static-libstdc++ -static-libgcc "$tmp/trivial.cpp" -o "$tmp/trivial"

# hyperfine splits each command like a POSIX shell would; quoting keeps paths
# with blanks whole.
sq() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# Without a shell in between (-N, hyperfine >= 1.13) the numbers are the
# processes' own; older versions fall back to the shell and its correction.
shell_flag=()
version=$(hyperfine --version | awk '{print $2}')
if printf '%s\n' 1.13.0 "$version" | sort -V -C; then
  shell_flag=(-N)
fi

args=(--warmup 20 --runs 300 "${shell_flag[@]}")
args+=(--command-name trivial "$(sq "$tmp/trivial")")
for r in "${requests[@]}"; do
  args+=(--command-name "palimbra $r" "$(sq "$ROOT/build/palimbra") --request $(sq "$r")")
done

mkdir -p build/bench
out=build/bench/process.json
hyperfine "${args[@]}" --export-json "$out"

# hyperfine writes one key per line, so the means can be read without a JSON
# tool; the trivial program is always the first result.
awk '
  /"command":/ { sub(/^[^:]*: *"/, ""); sub(/",? *$/, ""); name = $0 }
  /"mean":/    { sub(/^[^:]*: */, ""); sub(/,? *$/, ""); n++; names[n] = name; means[n] = $0 + 0 }
  END {
    printf "\n%-40s %12s %8s\n", "command", "mean (ms)", "ratio"
    for (i = 1; i <= n; i++)
      printf "%-40s %12.3f %8.2f\n", names[i], means[i] * 1000, means[i] / means[1]
  }' "$out"
echo "(ratio = mean / mean of trivial; raw results in $out)"
