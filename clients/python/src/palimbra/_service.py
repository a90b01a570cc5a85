"""The service client: one `palimbra --serve` child shared by every thread.

Calls write one envelope line each under a write lock and wait on their own
future; one reader thread per child routes the answer lines, which may come
back in any order, to the futures by id. A child that ends fails every call
in flight at once; the next call starts a new one, within the restart
budget."""

from __future__ import annotations

import collections
import itertools
import json
import subprocess
import threading
import time
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from typing import IO, Any, Deque, Dict, Mapping, Optional, Tuple, Union

from . import _core
from ._core import ConfigLike, QueryLike, Result, ScopeLike, VersionInfo
from ._errors import CallTimeoutError, ClosedError, ProcessError, ServiceDiedError
from ._protocol import Backend, Request, Response

# How long a starting child may take to answer the handshake.
HANDSHAKE_TIMEOUT = 30.0
# How long close() lets a child finish after its input ends before killing it.
EXIT_GRACE = 10.0

Answer = Tuple[int, Response]


class _Child:
    """One running `--serve` process and the calls waiting on it."""

    def __init__(self, binary: str, env: Optional[Mapping[str, str]]) -> None:
        self.proc = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.stdin: IO[bytes] = self.proc.stdin
        self.write_lock = threading.Lock()
        self.lock = threading.Lock()
        self.pending: Dict[int, "Future[Answer]"] = {}
        self.dead = False
        self.reader = threading.Thread(target=self._read, args=(self.proc.stdout,), name="palimbra-serve-reader",
                                       daemon=True)
        self.reader.start()

    def _read(self, stdout: IO[bytes]) -> None:
        try:
            for line in stdout:
                try:
                    env = json.loads(line)
                    key = env["id"]
                    answer: Answer = (int(env["exit"]), env["response"])
                except (ValueError, KeyError, TypeError):
                    continue  # not an envelope: nothing to route it to
                with self.lock:
                    fut = self.pending.pop(key, None) if isinstance(key, int) else None
                if fut is not None and not fut.done():
                    fut.set_result(answer)
        except (OSError, ValueError):
            pass
        status = self.proc.wait()
        with self.lock:
            self.dead = True
            waiting = list(self.pending.values())
            self.pending.clear()
        for fut in waiting:
            if not fut.done():
                fut.set_exception(ServiceDiedError(
                    "SERVICE_DIED", f"palimbra --serve exited with status {status} while the call was in flight"))

    def submit(self, key: int, line: bytes) -> "Future[Answer]":
        fut: "Future[Answer]" = Future()
        with self.lock:
            if self.dead:
                fut.set_exception(ServiceDiedError("SERVICE_DIED", "palimbra --serve has exited"))
                return fut
            self.pending[key] = fut
        try:
            with self.write_lock:
                self.stdin.write(line)
                self.stdin.flush()
        except (OSError, ValueError):
            # The reader sees the end of the child and fails the call; a
            # child that closed only its input is ended here so that it does.
            self.proc.kill()
        return fut

    def forget(self, key: int) -> None:
        with self.lock:
            self.pending.pop(key, None)

    def close(self) -> None:
        with self.write_lock:
            try:
                self.stdin.close()
            except OSError:
                pass
        try:
            self.proc.wait(EXIT_GRACE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(EXIT_GRACE)


class Service:
    """One `palimbra --serve` child shared by concurrent calls from any
    number of threads. Create it with Client.service() and use it as a
    context manager; close() waits for the calls in flight.

    Every method takes `timeout` (seconds; default the service's): a call
    that has no answer by then raises CallTimeoutError, and its late answer
    is dropped. A child that dies fails every call in flight with
    ServiceDiedError and is started again by the next call, at most
    `max_restarts` times within `restart_window` seconds."""

    def __init__(self, binary: str, *, env: Optional[Mapping[str, str]] = None, timeout: Optional[float] = None,
                 max_restarts: int = 3, restart_window: float = 60.0) -> None:
        self.binary = binary
        self._env = env
        self._timeout = timeout
        self._max_restarts = max_restarts
        self._window = restart_window
        self._restarts: Deque[float] = collections.deque()
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._inflight = 0
        self._closed = False
        self._child: Optional[_Child] = None
        self._ids = itertools.count(1)
        self._started = 0

    def __enter__(self) -> "Service":
        with self._lock:
            self._running_child()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def starts(self) -> int:
        """How many children this service has started (1 + restarts)."""
        return self._started

    @property
    def pid(self) -> Optional[int]:
        child = self._child
        return child.proc.pid if child is not None and not child.dead else None

    def generate(self, backend: Union[Backend, str], config: ConfigLike, ast: QueryLike,
                 scope: Optional[ScopeLike] = None, options: Optional[Mapping[str, Any]] = None, *,
                 timeout: Optional[float] = None) -> Result:
        return _core.result(self._call(_core.generate_request(backend, config, ast, scope, options), timeout))

    def validate(self, config: ConfigLike, ast: QueryLike, scope: Optional[ScopeLike] = None, *,
                 timeout: Optional[float] = None) -> Result:
        return _core.result(self._call(_core.validate_request(config, ast, scope), timeout))

    def translate(self, backend: Union[Backend, str], config: ConfigLike, question: str,
                  scope: Optional[ScopeLike] = None, options: Optional[Mapping[str, Any]] = None, *,
                  timeout: Optional[float] = None) -> Result:
        return _core.result(self._call(_core.translate_request(backend, config, question, scope, options), timeout))

    def version(self, *, timeout: Optional[float] = None) -> VersionInfo:
        return _core.version_info(self._call(_core.VERSION_REQUEST, timeout))

    def close(self) -> None:
        """Refuses new calls, waits for those in flight, ends the child."""
        with self._lock:
            self._closed = True
            while self._inflight:
                self._idle.wait()
            child, self._child = self._child, None
        if child is not None:
            child.close()

    def _call(self, request: Request, timeout: Optional[float]) -> Response:
        body = _core.encode(request)
        with self._lock:
            if self._closed:
                raise ClosedError("CLOSED", "the service is closed")
            child = self._running_child()
            key = next(self._ids)
            self._inflight += 1
        try:
            return self._exchange(child, key, body, self._timeout if timeout is None else timeout)
        finally:
            with self._lock:
                self._inflight -= 1
                if not self._inflight:
                    self._idle.notify_all()

    def _exchange(self, child: _Child, key: int, body: bytes, timeout: Optional[float]) -> Response:
        line = b'{"id":' + str(key).encode() + b',"request":' + body + b"}\n"
        fut = child.submit(key, line)
        try:
            status, response = fut.result(timeout)
        except FutureTimeout:
            child.forget(key)
            raise CallTimeoutError("CALL_TIMEOUT", f"palimbra --serve did not answer within {timeout} s") from None
        if not isinstance(response, dict) or not isinstance(response.get("success"), bool):
            raise ProcessError("PROCESS_FAILED", f"palimbra --serve answered with exit {status} and no response")
        return response

    def _running_child(self) -> _Child:
        """The live child, started or restarted as needed. Holds self._lock."""
        if self._child is not None and not self._child.dead:
            return self._child
        if self._child is not None:
            now = time.monotonic()
            while self._restarts and now - self._restarts[0] > self._window:
                self._restarts.popleft()
            if len(self._restarts) >= self._max_restarts:
                raise ServiceDiedError(
                    "SERVICE_DIED",
                    f"palimbra --serve died {len(self._restarts) + 1} times within {self._window:g} s; "
                    "not restarting it again (restart budget spent)")
            self._restarts.append(now)
            self._child.close()
        try:
            child = _Child(self.binary, self._env)
        except OSError as e:
            raise ProcessError("PROCESS_FAILED", f"cannot run {self.binary} --serve: {e}") from None
        self._started += 1
        self._child = child
        # The handshake: a child that speaks another protocol is ended at once.
        try:
            _core.version_info(self._exchange(child, next(self._ids), json.dumps(_core.VERSION_REQUEST).encode(),
                                              HANDSHAKE_TIMEOUT))
        except BaseException:
            # Kept as the dead child, so that starting again counts against
            # the restart budget.
            child.proc.kill()
            child.close()
            child.dead = True
            raise
        return child
