#!/usr/bin/env python3
"""The client libraries' cost in service mode: a typical generate's round
trip through the Python and TypeScript service clients against the bare
service driven over raw pipes, measured side by side in one run. Called by
bench/run.sh (section 5); also runs on its own:

    python3 bench/clients_bench.py --bin build-bench/palimbra [--requests 1000] [--rounds 5]

Every figure answers the same request the same number of times (--requests),
each from a new `--serve` child that has answered one request first. The
figures are taken in rounds, alternately forwards and backwards, so that a
change in the machine's load falls on both sides of a comparison; each row
shows its median over the rounds, and each ratio is the median over the
rounds of the row's time over its bare row's time in the same round (with
the lowest and highest of those ratios beside it).

Two shapes, each compared like for like:
  sequential  one call at a time: write, wait for the answer, next (latency).
              The Python row against the bare service driven from Python
              with a blocking write and read; the TypeScript row against the
              bare service driven from Node's own pipes, whose event loop
              wakes slower than a blocking read (its ratio to the Python
              bare row is printed as well)
  pipelined   many calls in flight: the bare service gets every line written
              ahead by one writer thread while one reader reads; the
              libraries get the same number of calls from --depth callers
              that each make their calls one after another
The bare rows send bytes encoded once and only look for the success flag in
each answer; the libraries encode every request and decode every answer,
as any caller must. The target is at most 2x the bare time per request.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "clients" / "python" / "src"))


def serves(binary: str) -> bool:
    try:
        p = subprocess.run([binary, "--serve"], input=b'{"id":1,"request":{"op":"version"}}\n', capture_output=True,
                           timeout=10, check=False)
        return json.loads(p.stdout.splitlines()[0]).get("id") == 1
    except (ValueError, IndexError, subprocess.TimeoutExpired, OSError):
        return False


class BareSequential:
    """The bare service, one request at a time: write, flush, read a line."""

    def __init__(self, binary: str, body: bytes) -> None:
        self.p = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.body = body
        self.next = 0
        self.run(1)

    def run(self, k: int) -> float:
        p = self.p
        assert p.stdin and p.stdout
        start = time.perf_counter()
        for _ in range(k):
            self.next += 1
            p.stdin.write(b'{"id":%d,"request":%s}\n' % (self.next, self.body))
            p.stdin.flush()
            line = p.stdout.readline()
            assert b'"success":true' in line, line[:200]
        return time.perf_counter() - start

    def pid(self) -> int:
        return self.p.pid

    def close(self) -> None:
        assert self.p.stdin
        self.p.stdin.close()
        self.p.wait()


class BarePipelined(BareSequential):
    """The bare service with k lines written ahead by a writer thread while
    the caller reads the k answers."""

    def run(self, k: int) -> float:
        p = self.p
        assert p.stdin and p.stdout
        lines = b"".join(b'{"id":%d,"request":%s}\n' % (self.next + i, self.body) for i in range(1, k + 1))
        self.next += k

        def write() -> None:
            assert p.stdin
            p.stdin.write(lines)
            p.stdin.flush()

        start = time.perf_counter()
        t = threading.Thread(target=write)
        t.start()
        for _ in range(k):
            line = p.stdout.readline()
            assert b'"success":true' in line, line[:200]
        elapsed = time.perf_counter() - start
        t.join()
        return elapsed


class PythonSequential:
    def __init__(self, binary: str, req: Dict[str, Any]) -> None:
        from palimbra import Client

        self.svc = Client(binary).service().__enter__()
        self.req = req
        self.run(1)

    def call(self) -> None:
        r = self.req
        self.svc.generate(r["backend"], r["config"], r["ast"], scope=r.get("scope"))

    def run(self, k: int) -> float:
        start = time.perf_counter()
        for _ in range(k):
            self.call()
        return time.perf_counter() - start

    def pid(self) -> int:
        pid = self.svc.pid
        assert pid is not None
        return pid

    def close(self) -> None:
        self.svc.close()


class PythonThreads(PythonSequential):
    """The threaded Service with `depth` threads making k calls in all."""

    def __init__(self, binary: str, req: Dict[str, Any], depth: int) -> None:
        self.depth = depth
        self.pool = ThreadPoolExecutor(max_workers=depth)
        super().__init__(binary, req)

    def run(self, k: int) -> float:
        left = [k]
        lock = threading.Lock()

        def worker() -> None:
            while True:
                with lock:
                    if left[0] <= 0:
                        return
                    left[0] -= 1
                self.call()

        start = time.perf_counter()
        for f in [self.pool.submit(worker) for _ in range(self.depth)]:
            f.result()
        return time.perf_counter() - start

    def close(self) -> None:
        self.pool.shutdown()
        super().close()


class PythonAsync:
    """The AsyncService with `depth` tasks making k calls in all."""

    def __init__(self, binary: str, req: Dict[str, Any], depth: int) -> None:
        from palimbra import AsyncClient

        self.loop = asyncio.new_event_loop()
        self.svc = self.loop.run_until_complete(AsyncClient(binary).service().__aenter__())
        self.req = req
        self.depth = depth
        self.run(1)

    def run(self, k: int) -> float:
        r = self.req
        left = k

        async def worker() -> None:
            nonlocal left
            while left > 0:
                left -= 1
                await self.svc.generate(r["backend"], r["config"], r["ast"], scope=r.get("scope"))

        async def all_of() -> float:
            start = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(self.depth)))
            return time.perf_counter() - start

        return self.loop.run_until_complete(all_of())

    def pid(self) -> int:
        pid = self.svc.pid
        assert pid is not None
        return pid

    def close(self) -> None:
        self.loop.run_until_complete(self.svc.close())
        self.loop.close()


def cpu_of(pid: int) -> float:
    """User and system CPU seconds a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


Figures = Dict[str, float]


def paired(bare: Any, lib: Any, n: int, block: int) -> Figures:
    """Per-request wall time of each side over n requests, taken in blocks
    that alternate between the two (bare, lib, lib, bare, ...), and CPU
    time: this process's during each side's blocks plus what its service
    child used (a child idles while the other side runs)."""
    t = [0.0, 0.0]
    cpu = [0.0, 0.0]
    sides = (bare, lib)
    try:
        child0 = [cpu_of(x.pid()) for x in sides]
        for b in range(n // block):
            for side in ((0, 1) if b % 2 == 0 else (1, 0)):
                c0 = time.process_time()
                t[side] += sides[side].run(block)
                cpu[side] += time.process_time() - c0
        for side in (0, 1):
            cpu[side] += cpu_of(sides[side].pid()) - child0[side]
    finally:
        bare.close()
        lib.close()
    done = block * (n // block)
    return {"bare": t[0] / done, "lib": t[1] / done, "bare_cpu": cpu[0] / done, "lib_cpu": cpu[1] / done}


# The Node half: the bare service over Node's own pipes and the TypeScript
# Service, alternating in blocks as `paired` does.
TS_BENCH = r"""
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { Client } from %(lib)s;
const cpuOf = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim().split(" ");
  return (Number(f[11]) + Number(f[12])) / Number(process.argv[7]);
};
const [bin, reqPath, n, block, depth, shape] = [process.argv[1], process.argv[2], Number(process.argv[3]),
  Number(process.argv[4]), Number(process.argv[5]), process.argv[6]];
const req = JSON.parse(readFileSync(reqPath, "utf8"));
const args = { backend: req.backend, config: req.config, ast: req.ast, scope: req.scope };
const body = JSON.stringify(req);
const raw = spawn(bin, ["--serve"], { stdio: ["pipe", "pipe", "inherit"] });
let buf = "", onLine = null, id = 0;
raw.stdout.setEncoding("utf8");
raw.stdout.on("data", (c) => {
  buf += c;
  for (let i = buf.indexOf("\n"); i >= 0; i = buf.indexOf("\n")) {
    const line = buf.slice(0, i);
    buf = buf.slice(i + 1);
    if (!line.includes('"success":true')) throw new Error(line.slice(0, 200));
    onLine();
  }
});
const rawRun = (k) => new Promise((resolve) => {
  let left = k;
  let lines = "";
  if (shape !== "seq") for (let i = 0; i < k; i++) lines += `{"id":${++id},"request":${body}}\n`;
  const t = process.hrtime.bigint();
  const finish = () => resolve(Number(process.hrtime.bigint() - t) / 1e9);
  if (shape === "seq") {
    const one = () => raw.stdin.write(`{"id":${++id},"request":${body}}\n`);
    onLine = () => (--left === 0 ? finish() : one());
    one();
  } else {
    onLine = () => { if (--left === 0) finish(); };
    raw.stdin.write(lines);
  }
});
const svc = new Client({ binary: bin }).service();
const libRun = async (k) => {
  const t = process.hrtime.bigint();
  if (shape === "seq") {
    for (let i = 0; i < k; i++) await svc.generate(args);
  } else {
    let next = 0;
    const worker = async () => { while (next++ < k) await svc.generate(args); };
    await Promise.all(Array.from({ length: depth }, worker));
  }
  return Number(process.hrtime.bigint() - t) / 1e9;
};
await rawRun(1);
await libRun(1);
const t = [0, 0], cpu = [0, 0];
const child0 = [cpuOf(raw.pid), cpuOf(svc.pid)];
for (let b = 0; b < Math.floor(n / block); b++) {
  for (const side of b %% 2 === 0 ? [0, 1] : [1, 0]) {
    const c0 = process.cpuUsage();
    t[side] += side === 0 ? await rawRun(block) : await libRun(block);
    const c = process.cpuUsage(c0);
    cpu[side] += (c.user + c.system) / 1e6;
  }
}
cpu[0] += cpuOf(raw.pid) - child0[0];
cpu[1] += cpuOf(svc.pid) - child0[1];
raw.stdin.end();
await svc.close();
const count = block * Math.floor(n / block);
console.log(JSON.stringify({ bare: t[0] / count, lib: t[1] / count, bare_cpu: cpu[0] / count, lib_cpu: cpu[1] / count }));
"""


def typescript(binary: str, req_path: Path, n: int, block: int, depth: int, shape: str) -> Figures:
    code = TS_BENCH % {"lib": json.dumps(str(ROOT / "clients" / "typescript" / "dist" / "index.js"))}
    out = subprocess.run(["node", "--input-type=module", "-e", code, binary, str(req_path), str(n), str(block),
                          str(depth), shape, str(os.sysconf("SC_CLK_TCK"))], check=True, capture_output=True, text=True).stdout
    figures: Figures = json.loads(out)
    return figures


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--request", default=str(ROOT / "bench" / "requests" / "typical-generate.json"))
    ap.add_argument("--requests", type=int, default=int(os.environ.get("BENCH_CLIENT_REQUESTS", "1000")),
                    help="requests per figure and round")
    ap.add_argument("--block", type=int, default=100, help="requests per block of a pair")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_CLIENT_ROUNDS", "3")))
    ap.add_argument("--depth", type=int, default=16)
    ap.add_argument("--json", help="write every round's figures here")
    args = ap.parse_args()
    binary, n, block, depth = args.bin, args.requests, args.block, args.depth
    print()
    print(f"5. Client libraries in service mode (typical generate; per pair and round {n} requests a side "
          f"in alternating blocks of {block}; {args.rounds} rounds, medians)")
    if not serves(binary):
        print("   skipped: this build has no --serve")
        return 0
    if not (ROOT / "clients" / "typescript" / "dist" / "index.js").exists():
        subprocess.run(["npm", "run", "--silent", "build"], cwd=ROOT / "clients" / "typescript", check=True)
    req_path = Path(args.request)
    req = json.loads(req_path.read_text())
    body = json.dumps(req, ensure_ascii=False, separators=(",", ":")).encode()

    pairs: List[Tuple[str, str, Callable[[], Figures]]] = [
        ("bare service, sequential (Python, blocking)", "Python Service, sequential",
         lambda: paired(BareSequential(binary, body), PythonSequential(binary, req), n, block)),
        ("bare service, sequential (Node pipes)", "TypeScript Service, sequential",
         lambda: typescript(binary, req_path, n, block, depth, "seq")),
        ("bare service, pipelined (Python)", f"Python AsyncService, {depth} callers",
         lambda: paired(BarePipelined(binary, body), PythonAsync(binary, req, depth), n, block)),
        ("bare service, pipelined (Python)", f"Python Service, {depth} threads",
         lambda: paired(BarePipelined(binary, body), PythonThreads(binary, req, depth), n, block)),
        ("bare service, pipelined (Node pipes)", f"TypeScript Service, {depth} callers",
         lambda: typescript(binary, req_path, n, block, depth, "pipe")),
    ]
    # rounds[r][i]: the figures of pair i in round r; the pairs run in the
    # opposite order every other round.
    rounds: List[List[Figures]] = []
    for r in range(args.rounds):
        got: Dict[int, Figures] = {}
        order = list(range(len(pairs)))
        for i in (order if r % 2 == 0 else order[::-1]):
            got[i] = pairs[i][2]()
        rounds.append([got[i] for i in order])

    def spread(values: List[float]) -> str:
        return f"{statistics.median(values):5.2f} ({min(values):.2f}-{max(values):.2f})"

    print(f"   {'':<46} {'wall time per request':^30} {'CPU per request (client + service)':^34}")
    print(f"   {'client':<46} {'us':>7} {'vs bare (low-high)':>22} {'us':>8} {'vs bare (low-high)':>25}")
    for i, (bare_label, lib_label, _) in enumerate(pairs):
        figs = [rd[i] for rd in rounds]
        for label, key in ((bare_label, "bare"), (lib_label, "lib")):
            wall = statistics.median(f[key] for f in figs) * 1e6
            cpu = statistics.median(f[key + "_cpu"] for f in figs) * 1e6
            if key == "bare":
                print(f"   {label:<46} {wall:7.1f} {'1':>22} {cpu:8.1f} {'1':>25}")
            else:
                print(f"   {label:<46} {wall:7.1f} {spread([f['lib'] / f['bare'] for f in figs]):>22} {cpu:8.1f} "
                      f"{spread([f['lib_cpu'] / f['bare_cpu'] for f in figs]):>25}")
    # The Node rows against the Python bare rows of the same shape.
    for label, node, py in (("TypeScript Service, sequential, vs Python bare", 1, 0),
                            (f"TypeScript Service, {depth} callers, vs Python bare", 4, 2)):
        wall = [rd[node]["lib"] / rd[py]["bare"] for rd in rounds]
        cpu = [rd[node]["lib_cpu"] / rd[py]["bare_cpu"] for rd in rounds]
        print(f"   {label:<46} {'':>7} {spread(wall):>22} {'':>8} {spread(cpu):>25}")
    print("   (target: each library row at most 2.00x the bare row above it, measured in the same blocks)")
    if args.json:
        Path(args.json).write_text(json.dumps(
            {"requests": n, "block": block, "depth": depth,
             "pairs": [[b, lb] for b, lb, _ in pairs], "rounds": rounds}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
