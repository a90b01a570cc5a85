#!/usr/bin/env python3
"""The service mode against the one-shot spawn, side by side in one run.

    python3 bench/serve_bench.py --bin build-bench/palimbra --request REQ.json

Three measurements of the same request:

  spawn      the one-shot program started once per request (posix_spawn,
             standard output to /dev/null), one after another
  serve      `palimbra --serve` with one writer thread and one reader
             thread; the writer keeps at most --window requests unanswered
             (a client with that many callers); per-request time is the
             wall time of the whole run over the number of requests
  serve 1x1  the same process answering one request at a time (send, wait
             for the answer, send the next): the latency of a lone call

Prints a Markdown table; --json writes the raw figures.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def spawn_run(binary, request, runs, warmup):
    devnull = os.open(os.devnull, os.O_WRONLY)
    fin = os.open(request, os.O_RDONLY)
    times = []
    try:
        for i in range(warmup + runs):
            os.lseek(fin, 0, os.SEEK_SET)
            t0 = time.perf_counter()
            pid = os.posix_spawn(binary, [binary], os.environ,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, fin, 0),
                                               (os.POSIX_SPAWN_DUP2, devnull, 1)])
            _, status = os.waitpid(pid, 0)
            t1 = time.perf_counter()
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"serve_bench: the one-shot program failed on {request}")
            if i >= warmup:
                times.append(t1 - t0)
    finally:
        os.close(devnull)
        os.close(fin)
    return times


class Service:
    def __init__(self, binary, extra):
        self.proc = subprocess.Popen([binary, "--serve", *extra], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.out = os.fdopen(self.proc.stdout.fileno(), "rb", buffering=1 << 20, closefd=False)

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait()
        if rc != 0:
            sys.exit(f"serve_bench: the service exited with {rc}")


def check_answer(line, want_id):
    head = b'{"id":%d,"exit":0,' % want_id
    if not line.startswith(head):
        sys.exit(f"serve_bench: unexpected answer {line[:300]!r}")


def pipelined(binary, body, n, window, rss_at):
    svc = Service(binary, [])
    sent = [0.0] * n
    got = [0.0] * n
    slots = threading.Semaphore(window)
    rss = {}
    lines = [b'{"id":%d,"request":%s}\n' % (i, body) for i in range(n)]

    def writer():
        w = svc.proc.stdin
        for i in range(n):
            slots.acquire()
            sent[i] = time.perf_counter()
            w.write(lines[i])

    t = threading.Thread(target=writer)
    start = time.perf_counter()
    t.start()
    for k in range(n):
        line = svc.out.readline()
        now = time.perf_counter()
        comma = line.index(b",")
        i = int(line[6:comma])
        check_answer(line, i)
        got[i] = now
        slots.release()
        if k + 1 in rss_at:
            rss[k + 1] = rss_kib(svc.proc.pid)
    end = time.perf_counter()
    t.join()
    svc.close()
    lat = [got[i] - sent[i] for i in range(n)]
    return (end - start), lat, rss


def one_at_a_time(binary, body, n):
    svc = Service(binary, [])
    lat = []
    w = svc.proc.stdin
    for i in range(n):
        t0 = time.perf_counter()
        w.write(b'{"id":%d,"request":%s}\n' % (i, body))
        line = svc.out.readline()
        lat.append(time.perf_counter() - t0)
        check_answer(line, i)
    svc.close()
    return lat


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--request", required=True)
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--single", type=int, default=2000)
    ap.add_argument("--spawns", type=int, default=500)
    ap.add_argument("--json")
    a = ap.parse_args()

    with open(a.request, "rb") as f:
        body = f.read().replace(b"\n", b" ").replace(b"\r", b" ").strip()

    spawn = spawn_run(a.bin, a.request, a.spawns, 20)
    wall, lat, rss = pipelined(a.bin, body, a.requests, a.window, {100, a.requests})
    single = one_at_a_time(a.bin, body, a.single)
    spawn_again = spawn_run(a.bin, a.request, a.spawns, 0)
    spawn += spawn_again

    us = 1e6
    spawn_mean = statistics.mean(spawn)
    per_request = wall / a.requests
    single_mean = statistics.mean(single)
    res = {
        "request": a.request,
        "spawn": {"runs": len(spawn), "mean_us": spawn_mean * us, "p50_us": percentile(spawn, 50) * us,
                  "p99_us": percentile(spawn, 99) * us, "per_s": 1 / spawn_mean},
        "serve": {"requests": a.requests, "window": a.window, "per_request_us": per_request * us,
                  "p50_us": percentile(lat, 50) * us, "p99_us": percentile(lat, 99) * us, "per_s": 1 / per_request,
                  "rss_kib_after_100": rss.get(100), f"rss_kib_after_{a.requests}": rss.get(a.requests)},
        "serve_one_at_a_time": {"requests": a.single, "mean_us": single_mean * us,
                                "p50_us": percentile(single, 50) * us, "p99_us": percentile(single, 99) * us,
                                "per_s": 1 / single_mean},
    }
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=2)

    s, v, o = res["spawn"], res["serve"], res["serve_one_at_a_time"]
    print(f"Service mode against the one-shot spawn: {os.path.basename(a.request)}")
    print()
    print("| mode | requests | per request µs | p50 µs | p99 µs | requests/s | share of a spawn |")
    print("|---|---|---|---|---|---|---|")
    print(f"| one-shot spawn | {s['runs']} | {s['mean_us']:.0f} | {s['p50_us']:.0f} | {s['p99_us']:.0f} | "
          f"{s['per_s']:.0f} | 100 % |")
    print(f"| --serve, {a.window} in flight | {a.requests} | {v['per_request_us']:.1f} | {v['p50_us']:.0f} | "
          f"{v['p99_us']:.0f} | {v['per_s']:.0f} | {100 * v['per_request_us'] / s['mean_us']:.1f} % |")
    print(f"| --serve, one at a time | {a.single} | {o['mean_us']:.1f} | {o['p50_us']:.0f} | {o['p99_us']:.0f} | "
          f"{o['per_s']:.0f} | {100 * o['mean_us'] / s['mean_us']:.1f} % |")
    print()
    r100, rn = v["rss_kib_after_100"], v[f"rss_kib_after_{a.requests}"]
    print(f"Service resident size: {r100} KiB after 100 requests, {rn} KiB after {a.requests} "
          f"({rn - r100:+d} KiB).")


if __name__ == "__main__":
    main()
