"""The service clients (threads and asyncio) over one `--serve` child."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Dict, Iterator, List

import pytest

from conftest import ORDERS, SCOPE, TREE, FakeModel, all_backends, tree_with, write_script

from palimbra import (
    AsyncClient,
    CallTimeoutError,
    Client,
    ClosedError,
    ProcessError,
    ProtocolMismatchError,
    Service,
    ServiceDiedError,
    ValidationError,
)


def one_shot(binary: str, request: Dict[str, Any]) -> Any:
    p = subprocess.run([binary], input=json.dumps(request).encode(), capture_output=True, check=False)
    return json.loads(p.stdout)


def requests_mix() -> List[Dict[str, Any]]:
    out: List[Dict[str, Any]] = []
    for i in range(12):
        backend = all_backends()[i % 5]
        out.append({"op": "generate", "backend": backend, "config": ORDERS, "scope": {"tenant_id": f"t{i}"},
                    "ast": tree_with(limit=i + 1)})
    out.append({"op": "validate", "config": ORDERS, "ast": tree_with(sort=[{"field": "nope"}])})
    return out


def test_concurrent_calls_from_many_threads_get_their_own_answers(binary: str, serve_binary: str) -> None:
    reqs = requests_mix() * 3
    want = [one_shot(binary, r) for r in reqs]
    with Client(serve_binary).service() as svc:
        def call(r: Dict[str, Any]) -> Any:
            try:
                if r["op"] == "validate":
                    return svc.validate(r["config"], r["ast"]).response
                return svc.generate(r["backend"], r["config"], r["ast"], scope=r["scope"]).response
            except ValidationError as e:
                return e.response
        with ThreadPoolExecutor(max_workers=8) as pool:
            got = list(pool.map(call, reqs))
        assert svc.starts == 1
    assert got == want


def test_a_slow_call_does_not_hold_back_the_others(serve_binary: str, model: FakeModel) -> None:
    model.delay = 2.0
    with Client(serve_binary).service() as svc:
        slow: List[Any] = []
        t = threading.Thread(target=lambda: slow.append(svc.translate("sql", model.config, "paid", scope=SCOPE)))
        t.start()
        while model.calls == 0:
            time.sleep(0.01)
        start = time.monotonic()
        for _ in range(10):
            svc.generate("sql", ORDERS, TREE, scope=SCOPE)
        fast = time.monotonic() - start
        t.join()
    assert fast < 1.5, fast
    assert slow and "status" in slow[0].sql


def test_per_call_timeout_and_the_service_goes_on(serve_binary: str, model: FakeModel) -> None:
    model.delay = 3.0
    with Client(serve_binary).service() as svc:
        start = time.monotonic()
        with pytest.raises(CallTimeoutError):
            svc.translate("sql", model.config, "paid", scope=SCOPE, timeout=0.5)
        assert time.monotonic() - start < 2.5
        assert svc.generate("sql", ORDERS, TREE, scope=SCOPE).sql


def test_a_dead_child_fails_calls_in_flight_and_is_restarted_within_budget(serve_binary: str,
                                                                            model: FakeModel) -> None:
    model.delay = 5.0
    with Client(serve_binary).service(max_restarts=2, restart_window=60) as svc:
        for round_ in range(3):
            pid = svc.pid
            assert pid is not None
            errors: List[BaseException] = []

            def slow_call() -> None:
                try:
                    svc.translate("sql", model.config, "paid", scope=SCOPE)
                except BaseException as e:  # noqa: B902
                    errors.append(e)
            t = threading.Thread(target=slow_call)
            calls = model.calls
            t.start()
            while model.calls == calls:
                time.sleep(0.01)
            start = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            t.join(10)
            assert time.monotonic() - start < 3, "in-flight call not failed promptly"
            assert len(errors) == 1 and isinstance(errors[0], ServiceDiedError), errors
            if round_ < 2:
                # The next call starts a new child.
                assert svc.generate("sql", ORDERS, TREE, scope=SCOPE).sql
                assert svc.starts == round_ + 2 and svc.pid != pid
        with pytest.raises(ServiceDiedError, match="restart budget"):
            svc.generate("sql", ORDERS, TREE, scope=SCOPE)


def test_close_waits_for_calls_in_flight_then_refuses(serve_binary: str, model: FakeModel) -> None:
    model.delay = 1.0
    svc = Client(serve_binary).service()
    done: List[Any] = []
    t = threading.Thread(target=lambda: done.append(svc.translate("sql", model.config, "paid", scope=SCOPE)))
    t.start()
    while model.calls == 0:
        time.sleep(0.01)
    pid = svc.pid
    svc.close()
    assert done and done[0].sql
    assert pid is not None and not Path(f"/proc/{pid}").exists()
    with pytest.raises(ClosedError):
        svc.generate("sql", ORDERS, TREE, scope=SCOPE)
    t.join()


def test_service_refuses_a_program_of_another_protocol(tmp_path: Path) -> None:
    fake = write_script(tmp_path / "old", 'while read -r line; do echo \'{"id":1,"exit":0,"response":'
                                          '{"success":true,"protocol":"2.0","op":"version","version":"2",'
                                          '"backends":["sql"]}}\'; done\n')
    with pytest.raises(ProtocolMismatchError):
        with Client(fake).service():
            pass


def test_async_service_and_client(binary: str, serve_binary: str, model: FakeModel) -> None:
    reqs = requests_mix()
    want = [one_shot(binary, r) for r in reqs]

    async def main() -> None:
        async with AsyncClient(serve_binary).service() as svc:
            async def call(r: Dict[str, Any]) -> Any:
                try:
                    if r["op"] == "validate":
                        return (await svc.validate(r["config"], r["ast"])).response
                    return (await svc.generate(r["backend"], r["config"], r["ast"], scope=r["scope"])).response
                except ValidationError as e:
                    return e.response
            got = await asyncio.gather(*(call(r) for r in reqs))
            assert list(got) == want
            model.delay = 2.0
            with pytest.raises(CallTimeoutError):
                await svc.translate("sql", model.config, "paid", scope=SCOPE, timeout=0.3)
            # Dead child: in-flight calls fail, the next call restarts it.
            slow = asyncio.ensure_future(svc.translate("sql", model.config, "paid", scope=SCOPE))
            while model.calls < 2:
                await asyncio.sleep(0.01)
            pid = svc.pid
            assert pid is not None
            os.kill(pid, signal.SIGKILL)
            with pytest.raises(ServiceDiedError):
                await asyncio.wait_for(slow, 5)
            assert (await svc.version()).protocol == "1.2"
            assert svc.starts == 2
        one = await AsyncClient(binary).generate("mongo", ORDERS, TREE, scope=SCOPE)
        assert one.doc is not None
        with pytest.raises(CallTimeoutError):
            await AsyncClient(binary).translate("sql", model.config, "paid", scope=SCOPE, timeout=0.3)

    asyncio.run(main())


def large_requests() -> List[Dict[str, Any]]:
    """Requests and answers several pipe buffers long each."""
    return [{"op": "generate", "backend": backend, "config": ORDERS, "ast": TREE,
             "scope": {"tenant_id": [f"tenant-{i}-{j:03d}-" + "v" * (500 + 100 * i) for j in range(400)]}}
            for i, backend in enumerate(["sql", "mongo", "elasticsearch", "mysql"])]


class Stuck(Exception):
    """Some call has not returned long after it should have."""


@contextmanager
def service_failing_stuck(binary: str) -> Iterator[Service]:
    """A service for tests whose calls could wait for ever on a fault. A
    test that raises Stuck fails at once: the child is killed and close(),
    which would wait for the stuck call, is skipped (the stuck thread is a
    daemon)."""
    svc = Client(binary).service()
    try:
        yield svc
    except Stuck as e:
        if svc.pid is not None:
            os.kill(svc.pid, signal.SIGKILL)
        pytest.fail(str(e))
    except BaseException:
        svc.close()
        raise
    svc.close()


def test_large_requests_and_answers_from_many_threads(binary: str, serve_binary: str) -> None:
    # Writes are partial and answers arrive in pieces while other calls
    # write and read.
    reqs = large_requests()
    want = [one_shot(binary, r) for r in reqs]
    assert all(w["success"] for w in want)
    assert min(len(json.dumps(r)) for r in reqs) > 3 * 65536
    with Client(serve_binary).service() as svc:
        def call(i: int) -> Any:
            r = reqs[i % len(reqs)]
            # A limit, so that a call left waiting fails the test rather than hangs it.
            return svc.generate(r["backend"], r["config"], r["ast"], scope=r["scope"], timeout=60).response
        with ThreadPoolExecutor(max_workers=6) as pool:
            got = list(pool.map(call, range(24)))
        assert svc.starts == 1
    assert got == [want[i % len(reqs)] for i in range(24)]


# The opening of the stand-ins for the service below: one line at a time,
# the handshake answered; each goes on with its answer to a question.
STAND_IN_HEAD = r'''
import json, sys, time
for line in sys.stdin.buffer:
    env = json.loads(line)
    req = env["request"]
    if req["op"] == "version":
        resp = {"success": True, "protocol": "1.2", "op": "version", "version": "x", "backends": ["sql"]}
'''


def python_stand_in(tmp_path: Path, source: str) -> str:
    """A program that runs `source` with this interpreter, for Client()."""
    (tmp_path / "service.py").write_text(source)
    return write_script(tmp_path / "svc", f'exec "{sys.executable}" "{tmp_path / "service.py"}"\n')


# A stand-in for the service that handles one line at a time and blocks
# writing its answer while nobody reads it, so it takes no input meanwhile.
# A question "big <n> <seconds>" is answered after <seconds> with <n> bytes.
BLOCKING_SERVICE = STAND_IN_HEAD + r'''    else:
        words = req["query"].split(" ", 3)
        time.sleep(float(words[2]))
        resp = {"success": True, "protocol": "1.2", "op": "translate", "sql": "SELECT 1", "raw": "x" * int(words[1])}
    sys.stdout.buffer.write(json.dumps({"id": env["id"], "exit": 0, "response": resp}).encode() + b"\n")
    sys.stdout.buffer.flush()
'''


LAYOUT_SERVICE = STAND_IN_HEAD + r'''    else:
        resp = {"success": True, "protocol": "1.2", "op": "translate", "sql": "SELECT 1", "raw": req["query"]}
    shape = resp.get("raw")
    if shape == "reordered":
        out = json.dumps({"exit": 0, "response": resp, "id": env["id"]})
    elif shape == "after noise":
        out = "not an envelope\n" + json.dumps({"id": env["id"], "exit": 0, "response": resp}, separators=(",", ":"))
    elif shape == "cut short":
        out = '{"id":%d,"exit":0,"response":{"success":tr' % env["id"]
    else:
        out = json.dumps({"id": env["id"], "exit": 0, "response": resp}, separators=(",", ":"))
    sys.stdout.write(out + "\n")
    sys.stdout.flush()
'''


def test_answers_are_routed_whatever_their_layout(tmp_path: Path) -> None:
    # The id is read from the start of an answer line when it has the
    # service's own layout and from the whole line otherwise; a line that
    # carries an id but is no envelope fails its own call only.
    fake = python_stand_in(tmp_path, LAYOUT_SERVICE)
    with Client(fake).service(timeout=10) as svc:
        for shape in ("compact", "reordered", "after noise"):
            assert svc.translate("sql", ORDERS, shape).raw == shape
        with pytest.raises(ProcessError):
            svc.translate("sql", ORDERS, "cut short")
        with ThreadPoolExecutor(max_workers=6) as pool:
            shapes = ["compact", "reordered", "after noise"] * 8
            assert [r.raw for r in pool.map(lambda q: svc.translate("sql", ORDERS, q), shapes)] == shapes


def test_a_writer_reads_the_answers_nobody_waits_for(tmp_path: Path) -> None:
    # The first call gives up before its 2 MB answer comes; the child then
    # blocks writing it and reads no more input. The next call's 2 MB
    # request fills the input pipe: its writer must read (and drop) the
    # stale answer meanwhile, or both sides wait for ever.
    fake = python_stand_in(tmp_path, BLOCKING_SERVICE)
    svc = Client(fake).service()
    try:
        with pytest.raises(CallTimeoutError):
            svc.translate("sql", ORDERS, "big 2000000 0.3", timeout=0.1)
        time.sleep(0.5)
        got: List[Any] = []
        t = threading.Thread(target=lambda: got.append(svc.translate("sql", ORDERS, "big 10 0 " + "q" * 2000000)),
                             daemon=True)
        t.start()
        t.join(20)
        stuck = t.is_alive()
        if stuck and svc.pid is not None:
            os.kill(svc.pid, signal.SIGKILL)  # lets the test end
        assert not stuck, "the second call never completed"
        assert got and got[0].raw == "x" * 10
    finally:
        svc.close()


def test_a_child_that_died_while_idle_is_restarted_by_the_next_call(serve_binary: str) -> None:
    with Client(serve_binary).service() as svc:
        assert svc.generate("sql", ORDERS, TREE, scope=SCOPE).sql
        pid = svc.pid
        assert pid is not None
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while svc.pid == pid and time.monotonic() < deadline:
            time.sleep(0.01)
        assert svc.pid is None
        assert svc.generate("sql", ORDERS, TREE, scope=SCOPE).sql
        assert svc.starts == 2 and svc.pid not in (None, pid)


@pytest.mark.parametrize("first", ["unlimited", "limited"])
def test_a_call_that_gives_up_leaves_the_reading_to_the_others(serve_binary: str, model: FakeModel,
                                                                 first: str) -> None:
    # A slow call without a limit and one with a short limit in flight
    # together; the first to wait reads for both. The limited one gives up
    # on time, whichever it is; the other still gets its answer.
    model.delay = 2.0
    with service_failing_stuck(serve_binary) as svc:
        slow: List[Any] = []
        limited: List[BaseException] = []

        def unlimited_call() -> None:
            slow.append(svc.translate("sql", model.config, "paid", scope=SCOPE))

        def limited_call() -> None:
            start = time.monotonic()
            try:
                svc.translate("sql", model.config, "paid", scope=SCOPE, timeout=0.5)
            except CallTimeoutError as e:
                assert time.monotonic() - start < 1.5
                limited.append(e)

        calls = [unlimited_call, limited_call] if first == "unlimited" else [limited_call, unlimited_call]
        threads = []
        for i, call in enumerate(calls):
            threads.append(threading.Thread(target=call, daemon=True))
            threads[-1].start()
            while model.calls <= i:
                time.sleep(0.01)
        deadline = time.monotonic() + 10
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if any(t.is_alive() for t in threads):
            raise Stuck("a call was left waiting with nobody reading")
        assert len(limited) == 1
        assert slow and "status" in slow[0].sql
        assert svc.generate("mongo", ORDERS, TREE, scope=SCOPE).doc is not None


def test_async_service_with_large_requests_in_flight_together(binary: str, serve_binary: str) -> None:
    # More bytes in flight than a pipe holds: writers wait for the child to
    # take them, one at a time, and every answer still reaches its caller.
    reqs = large_requests()
    want = [one_shot(binary, r) for r in reqs]

    async def main() -> List[Any]:
        async with AsyncClient(serve_binary).service() as svc:
            return list(await asyncio.gather(*(
                svc.generate(r["backend"], r["config"], r["ast"], scope=r["scope"])
                for r in (reqs[k % len(reqs)] for k in range(16)))))

    got = asyncio.run(main())
    assert [g.response for g in got] == [want[k % len(reqs)] for k in range(16)]


def test_many_threads_with_calls_that_give_up_get_only_their_own_answers(serve_binary: str) -> None:
    # Limits around one round trip: some calls give up while reading for the
    # others or while waiting for a reader, the reading changes hands all the
    # time, and every answer that does come back is the caller's own.
    from random import Random

    failures: List[str] = []
    counts = {"answered": 0, "gave up": 0}
    lock = threading.Lock()
    with service_failing_stuck(serve_binary) as svc:
        def worker(seed: int) -> None:
            rnd = Random(seed)
            for _ in range(120):
                limit = rnd.randint(1, 500)
                timeout = rnd.choice([None, 0.00001, 0.0005, 0.001, 0.003, 0.02])
                try:
                    got = svc.generate("sql", ORDERS, tree_with(limit=limit), scope=SCOPE, timeout=timeout)
                except CallTimeoutError:
                    with lock:
                        counts["gave up"] += 1
                    continue
                with lock:
                    counts["answered"] += 1
                    if not got.sql.endswith(f"LIMIT {limit}"):
                        failures.append(f"asked LIMIT {limit}, got {got.sql[-20:]!r}")

        threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(12)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 60
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if any(t.is_alive() for t in threads):
            raise Stuck("a call never returned")
        assert svc.generate("sql", ORDERS, TREE, scope=SCOPE).sql
        assert svc.starts == 1
    assert not failures, failures[:5]
    assert counts["answered"] > 0 and counts["gave up"] > 0, counts
