#!/usr/bin/env python3
"""The client libraries' cost in service mode: a typical generate's round
trip through the Python and TypeScript service clients against the bare
service driven over raw pipes, measured side by side in one run. Called by
bench/run.sh (section 5); also runs on its own:

    python3 bench/clients_bench.py --bin build-bench/palimbra [--requests 2000]

Two shapes, each compared like for like:
  sequential  one call at a time: write, wait for the answer, next (latency);
              the TypeScript row against the bare service driven over pipes
              from Node itself, whose event loop wakes slower than a
              blocking read
  pipelined   many calls in flight: the bare service gets every line written
              ahead by one writer while one reader reads; the libraries get
              the same number of concurrent calls (throughput per request)
The target is at most 2x the bare service's time per request.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Dict, List

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "clients" / "python" / "src"))


def serves(binary: str) -> bool:
    try:
        p = subprocess.run([binary, "--serve"], input=b'{"id":1,"request":{"op":"version"}}\n', capture_output=True,
                           timeout=10, check=False)
        return json.loads(p.stdout.splitlines()[0]).get("id") == 1
    except (ValueError, IndexError, subprocess.TimeoutExpired, OSError):
        return False


def bare_sequential(binary: str, body: bytes, n: int) -> float:
    p = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert p.stdin and p.stdout
    start = time.perf_counter()
    for i in range(n):
        p.stdin.write(b'{"id":%d,"request":%s}\n' % (i, body))
        p.stdin.flush()
        line = p.stdout.readline()
        assert b'"success":true' in line, line[:200]
    elapsed = time.perf_counter() - start
    p.stdin.close()
    p.wait()
    return elapsed / n


def bare_pipelined(binary: str, body: bytes, n: int) -> float:
    p = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert p.stdin and p.stdout
    lines = b"".join(b'{"id":%d,"request":%s}\n' % (i, body) for i in range(n))
    start = time.perf_counter()

    def write() -> None:
        assert p.stdin
        p.stdin.write(lines)
        p.stdin.close()

    t = threading.Thread(target=write)
    t.start()
    got = 0
    for line in p.stdout:
        assert b'"success":true' in line, line[:200]
        got += 1
    elapsed = time.perf_counter() - start
    t.join()
    p.wait()
    assert got == n
    return elapsed / n


def python_sequential(binary: str, req: Dict[str, Any], n: int) -> float:
    from palimbra import Client

    with Client(binary).service() as svc:
        svc.generate(req["backend"], req["config"], req["ast"], scope=req.get("scope"))
        start = time.perf_counter()
        for _ in range(n):
            svc.generate(req["backend"], req["config"], req["ast"], scope=req.get("scope"))
        return (time.perf_counter() - start) / n


def python_pipelined(binary: str, req: Dict[str, Any], n: int, depth: int) -> float:
    from palimbra import AsyncClient

    async def main() -> float:
        async with AsyncClient(binary).service() as svc:
            left = n

            # `depth` callers, each making its calls one after another, as
            # the TypeScript row does.
            async def worker() -> None:
                nonlocal left
                while left > 0:
                    left -= 1
                    await svc.generate(req["backend"], req["config"], req["ast"], scope=req.get("scope"))

            await svc.generate(req["backend"], req["config"], req["ast"], scope=req.get("scope"))
            start = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(depth)))
            return (time.perf_counter() - start) / n

    return asyncio.run(main())


TS_BENCH = r"""
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { Client } from %(lib)s;
const [bin, reqPath, n, depth] = [process.argv[1], process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const req = JSON.parse(readFileSync(reqPath, "utf8"));
const args = { backend: req.backend, config: req.config, ast: req.ast, scope: req.scope };
// The bare service driven by Node's own pipes, one request at a time: the
// floor of a sequential round trip in this runtime.
const body = JSON.stringify(req);
const raw = spawn(bin, ["--serve"], { stdio: ["pipe", "pipe", "inherit"] });
let waiting = null, buf = "";
raw.stdout.on("data", (c) => {
  buf += c;
  const i = buf.indexOf("\n");
  if (i >= 0) { const line = buf.slice(0, i); buf = buf.slice(i + 1); const w = waiting; waiting = null; w(line); }
});
let t0 = process.hrtime.bigint();
for (let i = 0; i < n; i++) await new Promise((r) => { waiting = r; raw.stdin.write(`{"id":${i},"request":${body}}\n`); });
const rawSeq = Number(process.hrtime.bigint() - t0) / 1e9 / n;
raw.stdin.end();
const svc = new Client({ binary: bin }).service();
await svc.generate(args);
let t = process.hrtime.bigint();
for (let i = 0; i < n; i++) await svc.generate(args);
const seq = Number(process.hrtime.bigint() - t) / 1e9 / n;
t = process.hrtime.bigint();
let next = 0;
const worker = async () => { while (next++ < n) await svc.generate(args); };
await Promise.all(Array.from({ length: depth }, worker));
const pipe = Number(process.hrtime.bigint() - t) / 1e9 / n;
await svc.close();
console.log(JSON.stringify({ seq, pipe, rawSeq }));
"""


def typescript(binary: str, req_path: Path, n: int, depth: int) -> Dict[str, float]:
    lib = ROOT / "clients" / "typescript" / "dist" / "index.js"
    if not lib.exists():
        subprocess.run(["npm", "run", "--silent", "build"], cwd=ROOT / "clients" / "typescript", check=True)
    code = TS_BENCH % {"lib": json.dumps(str(lib))}
    out = subprocess.run(["node", "--input-type=module", "-e", code, binary, str(req_path), str(n), str(depth)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--request", default=str(ROOT / "bench" / "requests" / "typical-generate.json"))
    ap.add_argument("--requests", type=int, default=int(os.environ.get("BENCH_CLIENT_REQUESTS", "2000")))
    ap.add_argument("--depth", type=int, default=16)
    args = ap.parse_args()
    print()
    print("5. Client libraries in service mode (typical generate, %d requests per figure)" % args.requests)
    if not serves(args.bin):
        print("   skipped: this build has no --serve")
        return 0
    req = json.loads(Path(args.request).read_text())
    body = json.dumps(req, separators=(",", ":")).encode()
    n = args.requests
    bare_seq = bare_sequential(args.bin, body, n)
    bare_pipe = bare_pipelined(args.bin, body, n)
    py_seq = python_sequential(args.bin, req, n)
    py_pipe = python_pipelined(args.bin, req, n, args.depth)
    ts = typescript(args.bin, Path(args.request), n, args.depth)
    print(f"   {'client':<36} {'us/request':>10} {'vs bare':>8}")
    rows = [
        ("bare service, sequential", bare_seq, bare_seq),
        ("Python Service, sequential", py_seq, bare_seq),
        ("bare service, sequential from Node", ts["rawSeq"], ts["rawSeq"]),
        ("TypeScript Service, sequential", ts["seq"], ts["rawSeq"]),
        ("bare service, pipelined", bare_pipe, bare_pipe),
        (f"Python AsyncService, {args.depth} in flight", py_pipe, bare_pipe),
        (f"TypeScript Service, {args.depth} in flight", ts["pipe"], bare_pipe),
    ]
    for name, t, ref in rows:
        print(f"   {name:<36} {t * 1e6:10.1f} {t / ref:8.2f}")
    print("   (target: each library row at most 2.00x the bare row above it, same shape and runtime)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
