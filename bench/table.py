#!/usr/bin/env python3
"""Measures what hyperfine cannot (minor faults, peak RSS, the request-limit
cases) and prints bench/run.sh's one table. Called by run.sh; not a tool of
its own."""
import argparse
import hashlib
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import limits_serve  # noqa: E402

RUNNER = None


def rusage(cmd, timeout=0, stdout="/dev/null"):
    """Runs cmd once under the rusage runner; (wall seconds, minor faults, peak RSS bytes, exit status or None
    when it was stopped at the timeout, CPU seconds: user + system)."""
    line = subprocess.run([RUNNER, str(timeout), stdout, *cmd], check=True, capture_output=True,
                          text=True).stdout.split()
    code = None if line[3] == "timeout" else int(line[3])
    return float(line[0]), int(line[1]), int(line[2]) * 1024, code, float(line[4])


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def process_table(args, rows):
    # Several rounds, every command in each: on a shared machine the speed
    # drifts over a run, so a command timed only before or after another
    # carries that drift into its ratio; the ratio within a round does not.
    rounds = []
    for path in args.process:
        with open(path) as f:
            rounds.append({r["command"]: r for r in json.load(f)["results"]})
    print("1. Whole process (hyperfine -N, warm, %d rounds of %d runs each; faults and RSS: median of 20 runs)" %
          (len(rounds), len(rounds[0]["floor"]["times"])))
    print(f"   {'command':<24} {'median ms':>9} {'mean ms':>8} {'ratio':>6} {'(rounds)':>11}"
          f" {'minor faults':>12} {'peak RSS KiB':>12}")
    for name, cmd in rows:
        medians = [r[name]["median"] for r in rounds]
        means = [r[name]["mean"] for r in rounds]
        ratios = sorted(r[name]["median"] / r["floor"]["median"] for r in rounds)
        samples = [rusage(cmd) for _ in range(20)]
        faults = statistics.median(s[1] for s in samples)
        rss = statistics.median(s[2] for s in samples) / 1024
        spread = f"{ratios[0]:.2f}-{ratios[-1]:.2f}"
        print(f"   {name:<24} {statistics.median(medians) * 1e3:9.3f} {statistics.median(means) * 1e3:8.3f}"
              f" {statistics.median(ratios):6.2f} {spread:>11} {faults:12.0f} {rss:12.0f}")
    print("   (ratio = median over the rounds of the command's median / the floor's median in the same round;"
          " median ms and mean ms: medians over the rounds)")


def throughput_table(args):
    with open(args.throughput) as f:
        data = json.load(f)
    print()
    print("2. In-process (Google Benchmark, CPU time per operation)")
    print(f"   {'case':<34} {'us/op':>10} {'ns/node':>9} {'500/10':>7}")
    per_node = {}
    for b in data["benchmarks"]:
        name = b["name"]
        if b.get("error_occurred"):
            print(f"   {name:<34} skipped: {b.get('error_message', '')}")
            continue
        us = b["cpu_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        npn = b.get("ns_per_node")
        ratio = ""
        if npn is not None:
            stem, _, n = name.rpartition("/")
            per_node[(stem, n)] = npn
            if n == "500" and (stem, "10") in per_node:
                ratio = f"{npn / per_node[(stem, '10')]:.2f}"
        extra = f"{npn:9.1f}" if npn is not None else f"{'':>9}"
        print(f"   {name:<34} {us:10.1f} {extra} {ratio:>7}")


def outcome(path):
    with open(path, "rb") as f:
        head = f.read(400).decode("utf-8", "replace")
    m = re.search(r'"code":"([A-Z_]+)"', head)
    if m:
        return m.group(1)
    return "ok" if '"success":true' in head else "?"


def limits_table(args):
    print()
    print("3. Request-limit cases (best of 3; parse = bare RapidJSON DOM parse of the same file, best of 3;"
          " CPU seconds, user + system)")
    print(f"   {'request':<30} {'MiB':>6} {'parse s':>8} {'ours s':>8} {'time x':>7} {'RSS MiB':>8} {'RSS x':>6}  outcome")
    out = os.path.join(os.path.dirname(args.process[0]), "limit-response.json")
    files = [os.path.join(args.requests, n) for n in sorted(os.listdir(args.requests)) if n.startswith("limit-")]
    digests = {}
    for path in files:
        name = os.path.basename(path)
        size = os.path.getsize(path)
        parse = min(rusage([args.rapidjson, path])[4] for _ in range(3))
        # Best of three, as bench/limits.sh takes it: the first answer of
        # tens of MB written into a new file costs the kernel up to 0.1 s more
        # than the runs after it (the page cache finding room), none of it the
        # program's. The peak RSS is the largest of the three.
        runs = [rusage([args.bin, "--request", path], timeout=args.timeout, stdout=out)]
        while runs[-1][3] is not None and len(runs) < 3:
            runs.append(rusage([args.bin, "--request", path], timeout=args.timeout, stdout=out))
        code = runs[-1][3]
        cpu = min(r[4] for r in runs)
        rss = max(r[2] for r in runs)
        result = f"stopped after {args.timeout:.0f} s" if code is None else outcome(out)
        digests[name[:-5]] = response_digest(out)
        os.unlink(out)
        print(f"   {name[6:-5]:<30} {size / 2**20:6.1f} {parse:8.3f} {cpu:8.2f} {cpu / parse:7.1f}"
              f" {rss / 2**20:8.0f} {rss / size:6.1f}  {result}")
    print()
    print(f"3b. The same requests one at a time in one running service (--serve, warmed up), {args.serve_runs} runs each")
    print("   (CPU of the service's threads across the request; peak = resident growth the request raised; kept ="
          " resident size")
    print("   left after it over the warmed-up service's; same = byte-identical to the one-shot answer)")
    limits_serve.print_table(args.bin, args.rapidjson, files, args.serve_runs,
                             max(args.timeout, 1) * args.serve_runs + 30, indent="   ", digests=digests)


def response_digest(path):
    """sha256 of a one-shot answer without its newline, as the service's envelope carries it."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        prev = b""
        while chunk := f.read(1 << 20):
            h.update(prev)
            prev = chunk
    h.update(prev[:-1] if prev.endswith(b"\n") else prev)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--rapidjson", required=True)
    ap.add_argument("--process", action="append", required=True, help="hyperfine JSON of one round")
    ap.add_argument("--throughput", required=True)
    ap.add_argument("--requests", required=True)
    ap.add_argument("--limits", default="1")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--serve-runs", type=int, default=3)
    ap.add_argument("--row", action="append", default=[], help="NAME=COMMAND LINE")
    ap.add_argument("--note", action="append", default=[])
    args = ap.parse_args()
    global RUNNER
    RUNNER = args.runner

    print(f"palimbra bench, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores,"
          f" load average {loadavg()} at the start of the table")
    rows = [("floor", [args.floor, "--request", "examples/version.json"])]
    rows += [(r.split("=", 1)[0], shlex.split(r.split("=", 1)[1])) for r in args.row]
    process_table(args, rows)
    for note in args.note:
        print(f"   {note}")
    throughput_table(args)
    if args.limits != "0":
        limits_table(args)
    print()
    print(f"load average {loadavg()} at the end")


if __name__ == "__main__":
    main()
