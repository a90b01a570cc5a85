#!/usr/bin/env python3
"""Soak of the service mode: `palimbra --serve` for a set time at full rate.

    python3 bench/soak.py --bin build/palimbra [--seconds 600] [--large-mib 30]

Mixes, on one service process: valid generate requests, validate requests
with findings, malformed lines (not JSON, blank), translate requests against
a model endpoint on 127.0.0.1 (fast, slow and failing replies) and one large
generate line at a time (a scope text of --large-mib MiB). The client keeps
at most --window requests unanswered. Once a second it samples the service's
resident size and open descriptors.

Reports the responses lost (must be 0), the resident size and descriptors
over time (must stay flat after warm-up), and p99 latency of the small
generates that ran while a large request was in flight. Exits 1 when a
check fails.
"""

import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
import time

TREE = {"version": "1.0", "entity": "orders",
        "filter": {"type": "comparison", "field": "status", "operator": "equals",
                   "value": {"kind": "string", "v": "paid"}}}
FIELDS = [{"name": "tenant_id", "type": "string"}, {"name": "status", "type": "string"},
          {"name": "note", "type": "string"}]


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.startswith("/slow"):
            time.sleep(1.5)
        if self.path.startswith("/fail"):
            status, out = 500, json.dumps({"error": {"message": "soak: failing on purpose"}}).encode()
        else:
            status, out = 200, json.dumps({"choices": [{"index": 0, "finish_reason": "stop", "message": {
                "role": "assistant", "content": json.dumps(TREE)}}]}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


def config(base=None):
    c = {"entity": "orders", "backends": {"sql": {"table": "orders"}}, "fields": FIELDS}
    if base:
        c["model"] = {"provider": "vllm", "baseURL": base, "model": "soak", "maxRetries": 0}
    return c


def line(i, req):
    return b'{"id":%d,"request":%s}\n' % (i, json.dumps(req, separators=(",", ":")).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--large-mib", type=float, default=30)
    # A sanitizer's quarantine holds freed memory on purpose: only the
    # answers are judged then.
    ap.add_argument("--no-memory-check", action="store_true")
    ap.add_argument("--window", type=int, default=64)
    a = ap.parse_args()

    model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
    model.daemon_threads = True
    threading.Thread(target=model.serve_forever, daemon=True).start()
    port = model.server_address[1]

    env = {k: v for k, v in os.environ.items() if k != "PALIMBRA_LOG_LEVEL"}
    proc = subprocess.Popen([a.bin, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0, env=env)
    out = os.fdopen(proc.stdout.fileno(), "rb", buffering=1 << 20, closefd=False)
    err_chunks = []
    threading.Thread(target=lambda: err_chunks.append(proc.stderr.read()), daemon=True).start()

    small = {
        "generate": {"op": "generate", "config": config(), "ast": TREE, "scope": {"tenant_id": "t1"}},
        "validate": {"op": "validate", "config": config(),
                     "ast": {"version": "1.0", "entity": "orders", "filter": {
                         "type": "comparison", "field": "stauts", "operator": "equals",
                         "value": {"kind": "string", "v": "x"}}}},
        "translate-fast": {"op": "translate", "query": "paid", "config": config(f"http://127.0.0.1:{port}/fast/v1")},
        "translate-slow": {"op": "translate", "query": "paid", "config": config(f"http://127.0.0.1:{port}/slow/v1")},
        "translate-fail": {"op": "translate", "query": "paid", "config": config(f"http://127.0.0.1:{port}/fail/v1")},
    }
    small_lines = {k: json.dumps(v, separators=(",", ":")).encode() for k, v in small.items()}
    big = dict(small["generate"])
    big["scope"] = {"tenant_id": "t1", "note": "n" * int(a.large_mib * (1 << 20))}
    big_body = json.dumps(big, separators=(",", ":")).encode()
    # Kinds in rotation: mostly small generates, the rest mixed.
    rotation = (["generate"] * 8 + ["validate"] * 2 + ["translate-fast"] * 2 + ["translate-slow", "translate-fail",
                                                                               "malformed", "blank"])

    lock = threading.Lock()
    slots = threading.Semaphore(a.window)
    pending = {}  # id -> (kind, sent, large_in_flight_at_send)
    state = {"large_in_flight": False, "sent_ids": 0, "malformed": 0, "answered": 0, "nulls": 0,
             "bad": [], "done_sending": False}
    latencies = {}
    overlap = []  # generate latencies sent while a large request ran
    samples = []  # (t, rss KiB, fds, large in flight)
    start = time.monotonic()

    def writer():
        w = proc.stdin
        i = 0
        next_large = start + 2
        try:
            while time.monotonic() - start < a.seconds:
                now = time.monotonic()
                with lock:
                    large_free = not state["large_in_flight"]
                if large_free and now >= next_large:
                    kind, body = "large", big_body
                    next_large = now + 2
                else:
                    kind = rotation[i % len(rotation)]
                    body = small_lines.get(kind)
                slots.acquire()
                i += 1
                if kind == "malformed":
                    data = b"this is no envelope %d\n" % i
                elif kind == "blank":
                    data = b"\n"
                else:
                    data = b'{"id":%d,"request":%s}\n' % (i, body)
                with lock:
                    if kind in ("malformed", "blank"):
                        state["malformed"] += 1
                    else:
                        state["sent_ids"] += 1
                        if kind == "large":
                            state["large_in_flight"] = True
                        pending[i] = (kind, time.monotonic(), state["large_in_flight"] and kind != "large")
                w.write(data)
        finally:
            with lock:
                state["done_sending"] = True
            w.close()

    def sampler():
        while proc.poll() is None:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
                fds = len(os.listdir(f"/proc/{proc.pid}/fd"))
            except (OSError, StopIteration):
                break
            with lock:
                samples.append((time.monotonic() - start, rss, fds, state["large_in_flight"]))
            time.sleep(1)

    threading.Thread(target=writer, daemon=True).start()
    threading.Thread(target=sampler, daemon=True).start()
    while True:
        ln = out.readline()
        if not ln:
            break
        now = time.monotonic()
        head = ln[:40]
        slots.release()
        with lock:
            state["answered"] += 1
            if head.startswith(b'{"id":null,'):
                state["nulls"] += 1
                continue
            try:
                i = int(ln[6:ln.index(b",")])
                kind, sent, overlapped = pending.pop(i)
            except (ValueError, KeyError):
                state["bad"].append(ln[:200])
                continue
            latencies.setdefault(kind, []).append(now - sent)
            if kind == "large":
                state["large_in_flight"] = False
            if kind == "generate" and overlapped:
                overlap.append(now - sent)
            # The large line's answer may be a refusal by a per-request
            # bound; it must come, as one coded answer.
            want_exit = {"generate": (b'"exit":0',), "large": (b'"exit":0', b'"exit":1'), "validate": (b'"exit":1',),
                         "translate-fast": (b'"exit":0',), "translate-slow": (b'"exit":0',),
                         "translate-fail": (b'"exit":1',)}
            if not any(w in head for w in want_exit[kind]):
                state["bad"].append(ln[:300])
    rc = proc.wait()
    model.shutdown()

    def pct(v, p):
        s = sorted(v)
        return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else float("nan")

    elapsed = time.monotonic() - start
    lost = len(pending) + (state["malformed"] - state["nulls"])
    warm = [s for s in samples if s[0] >= max(5.0, a.seconds * 0.25) and not s[3]]
    rss_growth = (warm[-1][1] - warm[0][1]) if len(warm) >= 2 else 0
    fd_growth = (warm[-1][2] - warm[0][2]) if len(warm) >= 2 else 0

    print(f"soak: {elapsed:.0f} s, service exit {rc}, {state['answered']} answers "
          f"({state['sent_ids']} requests with ids, {state['malformed']} malformed or blank lines)")
    print(f"lost responses: {lost}, unexpected answers: {len(state['bad'])}")
    for kind in sorted(latencies):
        v = latencies[kind]
        print(f"  {kind:15s} {len(v):7d} answers  p50 {pct(v, 50) * 1e3:8.1f} ms  p99 {pct(v, 99) * 1e3:8.1f} ms")
    print(f"small generates while a large request ran: {len(overlap)}, p99 {pct(overlap, 99) * 1e3:.1f} ms")
    print("resident KiB / open descriptors, sampled once a second:")
    step = max(1, len(samples) // 20)
    for t, rss, fds, large in samples[::step]:
        print(f"  {t:6.0f} s  {rss:8d} KiB  {fds:4d} fds{'  (large in flight)' if large else ''}")
    print(f"after warm-up: resident {rss_growth:+d} KiB, descriptors {fd_growth:+d}")
    errs = b"".join(c for c in err_chunks if c)
    failures = []
    if rc != 0:
        failures.append(f"service exited {rc}: {errs[:500]!r}")
    if lost:
        failures.append(f"{lost} responses lost")
    if state["bad"]:
        failures.append(f"unexpected answers, e.g. {state['bad'][0]!r}")
    if rss_growth > 4096 and not a.no_memory_check:
        failures.append(f"resident size grew {rss_growth} KiB after warm-up")
    if fd_growth > 4 and not a.no_memory_check:
        failures.append(f"descriptors grew by {fd_growth} after warm-up")
    if failures:
        print("soak FAILED: " + "; ".join(failures))
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()
