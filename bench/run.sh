#!/usr/bin/env bash
# The one benchmark command: builds the Release program and the benchmarks,
# then prints one table whose figures all come from this run.
#
#   bash bench/run.sh            everything (the request-limit cases take minutes)
#   BENCH_LIMITS=0 bash bench/run.sh     without the request-limit cases
#   BENCH_RUNS=200  hyperfine runs per command and round (at least 200 is the rule)
#   BENCH_ROUNDS=5  rounds of the whole-process rows
#   BENCH_LIMIT_TIMEOUT=60  seconds before a request-limit case is stopped
#   BENCH_LIMIT_SERVE_RUNS=3  times each request-limit case is sent to its
#                             running service (section 3b)
#   BENCH_SERVE_REQUESTS=10000  requests of the service-mode rows
#   BENCH_CLIENT_REQUESTS=1000 BENCH_CLIENT_ROUNDS=3  requests a side per round
#                               and rounds of the client-library pairs
#
# Raw results stay in build-bench/results/ (hyperfine and Google Benchmark
# JSON, the generated requests are deleted afterwards).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bash scripts/install-deps.sh bench
for tool in hyperfine python3 cmake ninja cc; do
  command -v "$tool" >/dev/null || {
    echo "bench: $tool not found (run scripts/install-deps.sh bench)" >&2
    exit 1
  }
done

runs=${BENCH_RUNS:-200}
limits=${BENCH_LIMITS:-1}
dir=build-bench
out=$dir/results

bash scripts/build.sh bench

mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

# The floor: a static C program that reads its input and writes one line,
# which is all a request/response process must do.
cat >"$tmp/floor.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  char buf[65536];
  int fd = argc > 2 ? open(argv[2], O_RDONLY) : 0;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  return write(1, "{}\n", 3) == 3 ? 0 : 1;
}
C
cc -O2 -static "$tmp/floor.c" -o "$tmp/floor"
cc -O2 -static bench/rusage.c -o "$tmp/rusage"

if [[ "$limits" != 0 ]]; then
  python3 bench/requests.py "$tmp/req" --limits
else
  python3 bench/requests.py "$tmp/req"
fi

# Rows whose back end has no generator in this build are left out with a
# note; everything else must answer as expected or the table would time a
# failure.
bin=$ROOT/$dir/palimbra
rows=(version:examples/version.json)
notes=()
for backend in sql mysql mongo elasticsearch; do
  req=$tmp/req/generate-$backend.json
  if "$bin" --request "$req" >"$tmp/resp" 2>/dev/null; then
    rows+=("generate $backend:$req")
  elif grep -q 'is not available in this build' "$tmp/resp"; then
    notes+=("generate $backend: skipped, the generator is not part of this build")
  else
    echo "bench: generate $backend failed:" >&2
    cat "$tmp/resp" >&2
    exit 1
  fi
done
rows+=("validate 10 findings:$tmp/req/validate-10-findings.json")

# Not timed: the release program (static, libcurl loaded on first use) must
# still complete a translate against a model endpoint on the loopback.
translate_note="translate: skipped, the model clients are not part of this build"
if [[ -f examples/translate-orders.json ]]; then
  python3 bench/fake_model.py >"$tmp/port" &
  fake=$!
  for _ in $(seq 50); do
    [[ -s "$tmp/port" ]] && break
    sleep 0.1
  done
  python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
doc["config"]["model"] = {"provider": "vllm", "baseURL": "http://127.0.0.1:%s/v1" % sys.argv[2], "model": "bench"}
json.dump(doc, sys.stdout)' examples/translate-orders.json "$(cat "$tmp/port")" >"$tmp/translate.json"
  "$bin" --request "$tmp/translate.json" >"$tmp/resp" 2>/dev/null || true
  kill "$fake"
  wait "$fake" 2>/dev/null || true
  if grep -q '"success":true' "$tmp/resp" && grep -q '"sql":' "$tmp/resp"; then
    translate_note="translate through a fake model endpoint on 127.0.0.1: answered with SQL"
  elif ! grep -q 'is not available in this build' "$tmp/resp"; then
    echo "bench: translate against the loopback endpoint failed:" >&2
    cat "$tmp/resp" >&2
    exit 1
  fi
fi
notes+=("$translate_note")
"$bin" --request "$tmp/req/validate-10-findings.json" >"$tmp/resp" 2>/dev/null || true
grep -q '"code":"VALIDATION_FAILED"' "$tmp/resp" || {
  echo "bench: the validate request did not fail validation:" >&2
  cat "$tmp/resp" >&2
  exit 1
}

# hyperfine splits each command like a POSIX shell; quoting keeps paths with
# blanks whole.
sq() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
# -i: the validate row exits 1 by design (checked above).
args=(-N -i --warmup 20 --runs "$runs" --style basic)
args+=(--command-name floor "$(sq "$tmp/floor") --request examples/version.json")
table_rows=()
for row in "${rows[@]}"; do
  cmd="$(sq "$bin") --request $(sq "${row#*:}")"
  args+=(--command-name "${row%%:*}" "$cmd")
  table_rows+=("--row=${row%%:*}=$cmd")
done
# Rounds, each timing the floor and every row once: the table takes each
# row's ratio within its round (see bench/table.py).
rounds=()
: >"$out/hyperfine.txt"
for round in $(seq "${BENCH_ROUNDS:-5}"); do
  hyperfine "${args[@]}" --export-json "$out/process-$round.json" >>"$out/hyperfine.txt"
  rounds+=("--process=$out/process-$round.json")
done

"$dir/bench/throughput_bench" --benchmark_format=json --benchmark_out="$out/throughput.json" \
  --benchmark_out_format=json >/dev/null 2>"$out/throughput.err"

python3 bench/table.py --runner "$tmp/rusage" --floor "$tmp/floor" --bin "$bin" --rapidjson "$dir/bench/rapidjson_parse" \
  "${rounds[@]}" --throughput "$out/throughput.json" --requests "$tmp/req" \
  --limits "$limits" --timeout "${BENCH_LIMIT_TIMEOUT:-60}" --serve-runs "${BENCH_LIMIT_SERVE_RUNS:-3}" \
  "${table_rows[@]}" "${notes[@]/#/--note=}" | tee "$out/table.txt"

# The service mode against the one-shot spawn of the same typical generate,
# side by side: per-request time, latency, requests per second, and the
# service's resident size after 100 and after 10,000 requests.
echo
python3 bench/serve_bench.py --bin "$bin" --request "$tmp/req/generate-sql.json" \
  --requests "${BENCH_SERVE_REQUESTS:-10000}" --json "$out/serve.json" | tee "$out/serve.txt"

# The client libraries' round trip in service mode against the bare service
# (needs the TypeScript client's build tools: scripts/js-deps.sh).
python3 bench/clients_bench.py --bin "$bin" --json "$out/clients.json" | tee -a "$out/table.txt"
