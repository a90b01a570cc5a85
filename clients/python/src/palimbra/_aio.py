"""The asyncio variants of the one-shot client and the service."""

from __future__ import annotations

import asyncio
import collections
import itertools
import json
import time
from typing import Any, Deque, Dict, List, Mapping, Optional, Tuple, Union

from . import _core
from ._core import ConfigLike, PathLike, QueryLike, Result, ScopeLike, VersionInfo
from ._errors import CallTimeoutError, ClosedError, ProcessError, ServiceDiedError
from ._protocol import Backend, Request, Response

# A response line can be far larger than asyncio's 64 KiB default.
_LINE_LIMIT = 1 << 31
# Lines waiting in the client beyond this many bytes make the next writer
# wait for the child to take them.
_DRAIN_ABOVE = 1 << 16

Answer = Tuple[int, Response]


class _AsyncOps:
    """The request methods both asyncio clients share; each brings its own way of sending one request."""

    async def _call(self, request: Request, timeout: Optional[float]) -> Response:
        raise NotImplementedError

    async def generate(self, backend: Union[Backend, str], config: ConfigLike, ast: QueryLike,
                       scope: Optional[ScopeLike] = None, options: Optional[Mapping[str, Any]] = None, *,
                       timeout: Optional[float] = None) -> Result:
        return _core.result(await self._call(_core.generate_request(backend, config, ast, scope, options), timeout))

    async def validate(self, config: ConfigLike, ast: QueryLike, scope: Optional[ScopeLike] = None, *,
                       timeout: Optional[float] = None) -> Result:
        return _core.result(await self._call(_core.validate_request(config, ast, scope), timeout))

    async def translate(self, backend: Union[Backend, str], config: ConfigLike, question: str,
                        scope: Optional[ScopeLike] = None, options: Optional[Mapping[str, Any]] = None, *,
                        timeout: Optional[float] = None) -> Result:
        return _core.result(
            await self._call(_core.translate_request(backend, config, question, scope, options), timeout))


class AsyncClient(_AsyncOps):
    """Runs the palimbra program once per call, without blocking the event
    loop. Same binary search, arguments and errors as Client."""

    def __init__(self, binary: Optional[PathLike] = None, *, env: Optional[Mapping[str, str]] = None,
                 timeout: Optional[float] = None) -> None:
        self.binary = _core.find_binary(binary)
        self._env = _core.child_env(env)
        self._timeout = timeout
        self._checked = False

    async def version(self, *, timeout: Optional[float] = None) -> VersionInfo:
        info = _core.version_info(await self._run(_core.VERSION_REQUEST, timeout))
        self._checked = True
        return info

    def service(self, *, max_restarts: int = 3, restart_window: float = 60.0,
                timeout: Optional[float] = None) -> "AsyncService":
        return AsyncService(self.binary, env=self._env, timeout=self._timeout if timeout is None else timeout,
                            max_restarts=max_restarts, restart_window=restart_window)

    async def _call(self, request: Request, timeout: Optional[float]) -> Response:
        if not self._checked:
            _core.version_info(await self._run(_core.VERSION_REQUEST, timeout))
            self._checked = True
        return await self._run(request, timeout)

    async def _run(self, request: Request, timeout: Optional[float]) -> Response:
        data = _core.encode(request)
        limit = self._timeout if timeout is None else timeout
        try:
            proc = await asyncio.create_subprocess_exec(self.binary, stdin=asyncio.subprocess.PIPE,
                                                        stdout=asyncio.subprocess.PIPE,
                                                        stderr=asyncio.subprocess.PIPE, env=self._env)
        except OSError as e:
            raise ProcessError("PROCESS_FAILED", f"cannot run {self.binary}: {e}") from None
        try:
            out, err = await asyncio.wait_for(proc.communicate(data), limit)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
            raise CallTimeoutError("CALL_TIMEOUT", f"palimbra did not answer within {limit} s") from None
        except BaseException:
            # Cancelled: the child must not outlive the call.
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
            raise
        return _core.decode(out, proc.returncode, err)


class _AsyncChild:
    def __init__(self, proc: "asyncio.subprocess.Process") -> None:
        self.proc = proc
        self.pending: Dict[int, "asyncio.Future[Answer]"] = {}
        self.dead = False
        self.write_lock = asyncio.Lock()
        # Lines of this turn of the event loop, sent together at its end:
        # one write a turn instead of one a call.
        self.queued: List[bytes] = []
        self.queued_bytes = 0
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self) -> None:
        assert self.proc.stdout is not None
        try:
            while True:
                line = await self.proc.stdout.readline()
                if not line:
                    break
                try:
                    env = json.loads(line)
                    key = env["id"]
                    answer: Answer = (int(env["exit"]), env["response"])
                except (ValueError, KeyError, TypeError):
                    continue
                fut = self.pending.pop(key, None) if isinstance(key, int) else None
                if fut is not None and not fut.done():
                    fut.set_result(answer)
        except (OSError, ValueError):
            pass
        status = await self.proc.wait()
        self.dead = True
        waiting = list(self.pending.values())
        self.pending.clear()
        for fut in waiting:
            if not fut.done():
                fut.set_exception(ServiceDiedError(
                    "SERVICE_DIED", f"palimbra --serve exited with status {status} while the call was in flight"))

    async def submit(self, key: int, line: bytes) -> "asyncio.Future[Answer]":
        fut: "asyncio.Future[Answer]" = asyncio.get_running_loop().create_future()
        if self.dead:
            fut.set_exception(ServiceDiedError("SERVICE_DIED", "palimbra --serve has exited"))
            return fut
        self.pending[key] = fut
        stdin = self.proc.stdin
        assert stdin is not None
        if not self.queued:
            asyncio.get_running_loop().call_soon(self._flush)
        self.queued.append(line)
        self.queued_bytes += len(line)
        try:
            # Lines are whole without the lock (nothing yields between the
            # parts of one). Only with more than _DRAIN_ABOVE bytes still
            # unsent does a call wait, one at a time, for the child to take
            # them.
            if self.queued_bytes + stdin.transport.get_write_buffer_size() > _DRAIN_ABOVE:
                self._flush()
                async with self.write_lock:
                    await stdin.drain()
        except (OSError, ValueError):
            self.proc.kill()
        return fut

    def _flush(self) -> None:
        if not self.queued:
            return
        data = b"".join(self.queued)
        self.queued.clear()
        self.queued_bytes = 0
        assert self.proc.stdin is not None
        try:
            self.proc.stdin.write(data)
        except (OSError, ValueError):
            self.proc.kill()

    async def close(self) -> None:
        assert self.proc.stdin is not None
        self._flush()
        async with self.write_lock:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            await asyncio.wait_for(self.proc.wait(), 10.0)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
        await self.reader


class AsyncService(_AsyncOps):
    """One `palimbra --serve` child shared by concurrent tasks; an async
    context manager. Same behaviour as Service: per-call timeouts, a dead
    child fails what is in flight and is restarted within the budget, and
    close() waits for the calls in flight."""

    def __init__(self, binary: str, *, env: Optional[Mapping[str, str]] = None, timeout: Optional[float] = None,
                 max_restarts: int = 3, restart_window: float = 60.0) -> None:
        self.binary = binary
        self._env = env
        self._timeout = timeout
        self._max_restarts = max_restarts
        self._window = restart_window
        self._restarts: Deque[float] = collections.deque()
        self._lock: Optional[asyncio.Lock] = None
        self._idle: Optional[asyncio.Event] = None
        self._inflight = 0
        self._closed = False
        self._child: Optional[_AsyncChild] = None
        self._ids = itertools.count(1)
        self._started = 0

    async def __aenter__(self) -> "AsyncService":
        async with self._start_lock():
            await self._running_child()
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    @property
    def starts(self) -> int:
        return self._started

    @property
    def pid(self) -> Optional[int]:
        child = self._child
        return child.proc.pid if child is not None and not child.dead else None

    async def version(self, *, timeout: Optional[float] = None) -> VersionInfo:
        return _core.version_info(await self._call(_core.VERSION_REQUEST, timeout))

    async def close(self) -> None:
        self._closed = True
        if self._inflight:
            await self._idle_event().wait()
        child, self._child = self._child, None
        if child is not None:
            await child.close()

    def _start_lock(self) -> asyncio.Lock:
        # Made on first use, inside the loop that uses it (Python 3.9 binds
        # a lock to the loop current at its creation).
        if self._lock is None:
            self._lock = asyncio.Lock()
        return self._lock

    def _idle_event(self) -> asyncio.Event:
        if self._idle is None:
            self._idle = asyncio.Event()
        return self._idle

    async def _call(self, request: Request, timeout: Optional[float]) -> Response:
        body = _core.encode(request)
        if self._closed:
            raise ClosedError("CLOSED", "the service is closed")
        child = self._child
        if child is None or child.dead:
            async with self._start_lock():
                child = await self._running_child()
        key = next(self._ids)
        self._inflight += 1
        self._idle_event().clear()
        try:
            return await self._exchange(child, key, body, self._timeout if timeout is None else timeout)
        finally:
            self._inflight -= 1
            if not self._inflight:
                self._idle_event().set()

    async def _exchange(self, child: _AsyncChild, key: int, body: bytes, timeout: Optional[float]) -> Response:
        line = b'{"id":' + str(key).encode() + b',"request":' + body + b"}\n"
        fut = await child.submit(key, line)
        try:
            # wait_for costs a task per call; without a timeout the future is
            # awaited as it is.
            status, response = await (fut if timeout is None else asyncio.wait_for(fut, timeout))
        except asyncio.TimeoutError:
            child.pending.pop(key, None)
            raise CallTimeoutError("CALL_TIMEOUT", f"palimbra --serve did not answer within {timeout} s") from None
        finally:
            child.pending.pop(key, None)
        if not isinstance(response, dict) or not isinstance(response.get("success"), bool):
            raise ProcessError("PROCESS_FAILED", f"palimbra --serve answered with exit {status} and no response")
        return response

    async def _running_child(self) -> _AsyncChild:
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
            await self._child.close()
        try:
            proc = await asyncio.create_subprocess_exec(self.binary, "--serve", stdin=asyncio.subprocess.PIPE,
                                                        stdout=asyncio.subprocess.PIPE, env=self._env,
                                                        limit=_LINE_LIMIT)
        except OSError as e:
            raise ProcessError("PROCESS_FAILED", f"cannot run {self.binary} --serve: {e}") from None
        child = _AsyncChild(proc)
        self._started += 1
        self._child = child
        try:
            _core.version_info(await self._exchange(child, next(self._ids),
                                                    json.dumps(_core.VERSION_REQUEST).encode(), 30.0))
        except BaseException:
            proc.kill()
            await child.close()
            child.dead = True
            raise
        return child
