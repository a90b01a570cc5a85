#!/usr/bin/env python3
"""A FAKE `palimbra --serve` for the client tests, used only while the
program under test has no service mode of its own. It speaks the envelope
protocol (one request envelope per line in, one response envelope per line
out, answers in completion order) and answers each request by running the
real one-shot program named by PALIMBRA_REAL_BIN, so every response is the
real program's. Any other command line runs the real program unchanged."""

import json
import os
import subprocess
import sys
import threading

REAL = os.environ["PALIMBRA_REAL_BIN"]


def serve() -> int:
    out_lock = threading.Lock()
    workers = []

    def answer(key, request):
        p = subprocess.run([REAL], input=json.dumps(request).encode(), capture_output=True, check=False)
        response = json.loads(p.stdout)
        line = json.dumps({"id": key, "exit": p.returncode, "response": response}, separators=(",", ":"))
        with out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    for raw in sys.stdin:
        try:
            env = json.loads(raw)
            key, request = env["id"], env["request"]
        except (ValueError, KeyError, TypeError):
            with out_lock:
                sys.stdout.write('{"id":null,"exit":2,"response":{"success":false,"protocol":"1.2",'
                                 '"code":"INVALID_REQUEST","message":"not an envelope"}}\n')
                sys.stdout.flush()
            continue
        t = threading.Thread(target=answer, args=(key, request))
        t.start()
        workers.append(t)
    for t in workers:
        t.join()
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        sys.exit(serve())
    os.execv(REAL, [REAL, *sys.argv[1:]])
