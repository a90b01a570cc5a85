#!/usr/bin/env python3
"""CPU the service spends on a pipelined load, per concurrency.

    python3 bench/serve_cpu.py --bin before=OLD --bin after=NEW \\
        --request REQ.json [--requests 2000] [--runs 11] [--cpus 0,1] \\
        [--concurrency 1,4,default]

Writes --requests envelopes of the request to a file and runs
`palimbra --serve [--concurrency N] < file > /dev/null` for every program
and concurrency, the variants interleaved round by round so that other
load on the machine falls on all of them alike. CPU is user + system time
of the whole process from wait4 (which other load hardly moves, unlike the
wall time); the table shows the median of the runs, with the lowest and
highest, and the ratio of each row's CPU to the first concurrency's of the
same program. --cpus runs the service under `taskset -c`; the program still
counts every processor for its default concurrency there.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True, help="LABEL=PATH, repeatable")
    ap.add_argument("--request", required=True)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--cpus", help="a processor list for taskset -c")
    ap.add_argument("--concurrency", default="1,4,default")
    a = ap.parse_args()

    bins = []
    for b in a.bin:
        label, _, path = b.partition("=")
        if not path:
            label, path = os.path.basename(b), b
        bins.append((label, path))
    levels = a.concurrency.split(",")
    with open(a.request, "rb") as f:
        body = f.read().replace(b"\n", b" ").replace(b"\r", b" ").strip()

    with tempfile.TemporaryDirectory() as tmp:
        lines = os.path.join(tmp, "lines")
        with open(lines, "wb") as f:
            for i in range(a.requests):
                f.write(b'{"id":%d,"request":%s}\n' % (i, body))
        runs = {(label, c): [] for label, _ in bins for c in levels}
        for _ in range(a.runs):
            for label, path in bins:
                for c in levels:
                    argv = [path, "--serve"] + ([] if c == "default" else ["--concurrency", c])
                    if a.cpus:
                        argv = ["taskset", "-c", a.cpus] + argv
                    with open(lines, "rb") as fin, open(os.devnull, "wb") as fout:
                        t0 = time.perf_counter()
                        p = subprocess.Popen(argv, stdin=fin, stdout=fout)
                        _, status, ru = os.wait4(p.pid, 0)
                        wall = time.perf_counter() - t0
                    if os.waitstatus_to_exitcode(status) != 0:
                        sys.exit(f"serve_cpu: {label} --concurrency {c} exited with {status}")
                    runs[(label, c)].append(((ru.ru_utime + ru.ru_stime) * 1e3, wall * 1e3, ru.ru_nvcsw))

    print(f"{a.requests} requests, {a.runs} runs each, processors {a.cpus or 'all'}, "
          f"load average {' '.join('%.1f' % x for x in os.getloadavg())}")
    print("| program | concurrency | CPU ms (min-max) | x first | wall ms | voluntary switches |")
    print("|---|---|---|---|---|---|")
    for label, _ in bins:
        first = None
        for c in levels:
            xs = runs[(label, c)]
            cpu = statistics.median(x[0] for x in xs)
            first = first or cpu
            print(f"| {label} | {c} | {cpu:.1f} ({min(x[0] for x in xs):.1f}-{max(x[0] for x in xs):.1f}) "
                  f"| {cpu / first:.2f} | {statistics.median(x[1] for x in xs):.1f} "
                  f"| {statistics.median(x[2] for x in xs):.0f} |")


if __name__ == "__main__":
    main()
