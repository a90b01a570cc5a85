#!/usr/bin/env python3
"""The request-limit shapes as single requests inside a running service.

    limits_serve.py --bin PALIMBRA --bare PARSE [--runs N] [--answers DIR] FILE ...

For each request file it starts one `palimbra --serve`, warms it up with a
few small requests, then sends the file as one envelope
({"id":1,"request":<file>}) --runs times, one at a time, and for each answer
reads from /proc:

- CPU: the service's on-CPU time across the request (the sum of its
  threads' schedstat run times, in nanoseconds), the best of the runs,
  against the best of three bare parses of the same file (CPU time from
  wait4);
- peak: the high-water resident size the request raised (VmHWM is reset
  with clear_refs just before the line goes out) over the resident size of
  the idle service just before it, in MiB and as a ratio to the request's
  size (the first run; the later runs' ratios follow the row);
- kept: the resident size once the service is quiet again, over that of the
  warmed-up service before the first run: what the request did not give
  back. Over several runs it shows whether memory creeps.

With --answers DIR, each answer's response document is compared with the
one-shot program's answer: DIR/<file stem>.sha holds the sha256 of the
one-shot response without its newline ("same" / "DIFFERS").
Also prints whether the envelope fits the line limit of the service.
Linux only (clear_refs, schedstat).
"""

import argparse
import hashlib
import os
import subprocess
import sys
import threading
import time

REQUEST_LIMIT = 33554432
LINE_LIMIT = REQUEST_LIMIT + 65536
HEAD = b'{"id":1,"request":'
TAIL = b"}\n"

SMALL_CONFIG = (b'{"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":['
                b'{"name":"tenant_id","type":"string"},{"name":"status","type":"string"}]}')
WARMUP = [
    b'{"op":"version"}',
    b'{"op":"generate","config":' + SMALL_CONFIG + b',"ast":{"version":"1.0","entity":"orders","filter":'
    b'{"type":"comparison","field":"status","operator":"equals","value":{"kind":"string","v":"paid"}}},'
    b'"scope":{"tenant_id":"t1"}}',
    b'{"op":"validate","config":' + SMALL_CONFIG + b',"ast":{"version":"1.0","entity":"orders","filter":'
    b'{"type":"comparison","field":"stauts","operator":"equals","value":{"kind":"string","v":"x"}}}}',
]


def cpu_seconds(pid):
    """On-CPU time of every thread of pid, in seconds (nanosecond counters)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def quiet(pid, settle=0.05, limit=5.0):
    """Waits until the service has used no CPU for `settle` seconds: the
    worker that answered may still be giving memory back."""
    end = time.monotonic() + limit
    last = cpu_seconds(pid)
    while time.monotonic() < end:
        time.sleep(settle)
        now = cpu_seconds(pid)
        if now - last < 1e-4:
            return
        last = now


def bare_parse(bare, path):
    best = None
    for _ in range(3):
        p = subprocess.Popen([bare, path], stdout=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit(f"limits_serve: bare parse of {path} failed ({p.returncode})")
        t = ru.ru_utime + ru.ru_stime
        best = t if best is None else min(best, t)
    return best


class Answers:
    """Reads answer lines from the service without holding a large one."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def small(self):
        while b"\n" not in self.buf:
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                raise EOFError("the service closed its output")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line

    def hashed(self):
        """(exit digit, the first bytes of the response, its length, sha256 of
        the response document): one request is in flight, so the line's only
        newline ends the read."""
        data = self.buf
        self.buf = b""
        while b'"response":' not in data:
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                raise EOFError("the service closed its output")
            data += chunk
        at = data.index(b'"response":')
        exit_digit = data[at - 2:at - 1].decode()
        data = data[at + len(b'"response":'):]
        head = data[:200]
        h = hashlib.sha256()
        size = 0
        while not data.endswith(b"\n"):
            # The last two bytes are the envelope's "}\n" when the line ends.
            h.update(data[:-2])
            size += max(len(data) - 2, 0)
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                raise EOFError("the service closed its output")
            data = data[-2:] + chunk
            if len(head) < 200:
                head = (head + chunk)[:200]
        h.update(data[:-2])
        size += len(data) - 2
        return exit_digit, head, size, h.hexdigest()


def write_all(f, data):
    view = memoryview(data)
    while view:
        view = view[f.write(view):]


def outcome(head):
    text = head.decode("utf-8", "replace")
    i = text.find('"code":"')
    if i >= 0:
        return text[i + 8:text.find('"', i + 8)]
    return "ok" if text.startswith('{"success":true') else "?"


def measure(binary, path, runs, timeout):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        line = HEAD + f.read() + TAIL
    env = {k: v for k, v in os.environ.items() if k != "PALIMBRA_LOG_LEVEL"}
    proc = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=None if os.environ.get("LIMITS_SERVE_STDERR") else subprocess.DEVNULL, bufsize=0, env=env)
    pid = proc.pid
    answers = Answers(proc.stdout.fileno())
    watchdog = threading.Timer(timeout, proc.kill)
    watchdog.start()
    try:
        for round_ in range(3):
            for i, req in enumerate(WARMUP):
                proc.stdin.write(b'{"id":%d,"request":%s}\n' % (100 + 10 * round_ + i, req))
                answers.small()
        quiet(pid)
        base = status_kib(pid, "VmRSS")
        rows = []
        for _ in range(runs):
            quiet(pid)
            idle = status_kib(pid, "VmRSS")
            cpu0 = cpu_seconds(pid)
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            writer = threading.Thread(target=write_all, args=(proc.stdin, line))
            writer.start()
            exit_digit, head, rsize, digest = answers.hashed()
            writer.join()
            quiet(pid)
            cpu = cpu_seconds(pid) - cpu0
            hwm = status_kib(pid, "VmHWM")
            after = status_kib(pid, "VmRSS")
            rows.append({"cpu": cpu, "idle": idle, "peak": hwm - idle, "kept": after - base, "exit": exit_digit,
                         "head": head, "rsize": rsize, "sha": digest})
        proc.stdin.close()
        proc.wait()
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return size, len(line) - 1, base, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--bare", required=True, help="the bare parse program (reads one file)")
    ap.add_argument("--runs", type=int, default=3, help="times each request is sent to its one service")
    ap.add_argument("--answers", help="directory of the one-shot answers' digests, <stem>.sha")
    ap.add_argument("--timeout", type=float, default=300, help="seconds a shape's service may run")
    ap.add_argument("--indent", default="")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    print_table(a.bin, a.bare, a.files, a.runs, a.timeout, a.answers, a.indent)


def stem(path):
    name = os.path.basename(path)
    return name[:-5] if name.endswith(".json") else name


def print_table(binary, bare, files, runs, timeout, answers=None, indent="", digests=None):
    """digests: stem -> sha256 of the one-shot response, as an alternative to --answers."""
    p = indent
    print(f"{p}{'shape':<22} {'MiB':>5} {'parse_s':>7} {'cpu_s':>6} {'time_x':>6} {'idle_MiB':>8}"
          f" {'peak+MiB':>8} {'peak_x':>6} {'kept+MiB':>8}  later runs: peak_x/kept+MiB  outcome")
    notes = []
    for path in files:
        name = stem(path)
        if name.startswith("limit-"):
            name = name[6:]
        parse = bare_parse(bare, path)
        try:
            size, line_bytes, base, rows = measure(binary, path, runs, timeout)
        except EOFError as e:
            print(f"{p}{name:<22} no answer: {e} (stopped after {timeout:.0f} s, or it died)")
            continue
        if line_bytes > LINE_LIMIT:
            notes.append(f"{name}: its envelope is {line_bytes} bytes, {line_bytes - LINE_LIMIT} over the line"
                         f" limit of {LINE_LIMIT}")
        first = rows[0]
        later = " ".join(f"{r['peak'] * 1024 / size:.2f}/{r['kept'] / 1024:+.1f}" for r in rows[1:])
        same = ""
        want = None
        if digests is not None:
            want = digests.get(stem(path))
        elif answers:
            sha = os.path.join(answers, stem(path) + ".sha")
            if os.path.exists(sha):
                with open(sha) as f:
                    want = f.read().strip()
        if want is not None:
            same = "same" if all(r["sha"] == want for r in rows) else "DIFFERS from one-shot"
        if len({r["sha"] for r in rows}) > 1:
            same += " (runs differ)"
        cpu = min(r["cpu"] for r in rows)
        print(f"{p}{name:<22} {size / 2**20:5.1f} {parse:7.3f} {cpu:6.3f} {cpu / parse:6.2f}"
              f" {first['idle'] / 1024:8.1f} {first['peak'] / 1024:8.1f} {first['peak'] * 1024 / size:6.2f}"
              f" {first['kept'] / 1024:+8.1f}  {later:<26} {outcome(first['head'])} exit {first['exit']}"
              f" {first['rsize'] / 2**20:.1f} MiB {same}".rstrip())
    largest = max(os.path.getsize(f) for f in files) + len(HEAD) + len(TAIL) - 1
    print(f"{p}(each envelope fits the {LINE_LIMIT}-byte line; the largest is {largest} bytes)" if not notes
          else "\n".join(p + n for n in notes))


if __name__ == "__main__":
    main()
