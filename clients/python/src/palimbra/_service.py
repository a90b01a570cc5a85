"""The service client: one `palimbra --serve` child shared by every thread.

Calls write one envelope line each under a write lock. There is no reader
thread: a waiting caller reads the answer lines itself and hands the ones
that belong to other calls (they may come back in any order) to their
owners by id; when its own answer arrives it passes the reading on to
another waiting caller. A lone caller therefore wakes once per call, as a
bare write-then-read loop does, instead of twice (a reader thread, then the
caller). A child that ends fails every call in flight at once; the next call
starts a new one, within the restart budget."""

from __future__ import annotations

import collections
import itertools
import json
import math
import os
import select
import subprocess
import threading
import time
from typing import IO, Any, Deque, Dict, List, Mapping, Optional, Tuple

from . import _core
from ._core import VersionInfo
from ._errors import CallTimeoutError, ClosedError, ProcessError, ServiceDiedError
from ._protocol import Request, Response

# How long a starting child may take to answer the handshake.
HANDSHAKE_TIMEOUT = 30.0
# How long close() lets a child finish after its input ends before killing it.
EXIT_GRACE = 10.0
# One read from the child's output; a pipe rarely holds more.
_CHUNK = 1 << 16

Answer = Tuple[int, Response]


class _Slot:
    """One call waiting for its answer. `wake` is held while its caller may
    sleep on it; releasing it wakes the caller, with its answer, with its
    error, or to take over the reading."""

    __slots__ = ("wake", "woken", "answer", "error")

    def __init__(self) -> None:
        self.wake = threading.Lock()
        self.wake.acquire()
        self.woken = False
        # The answer line as read; its owner decodes it (see _route).
        self.answer: Optional[bytes] = None
        self.error: Optional[BaseException] = None


class _Child:
    """One running `--serve` process and the calls waiting on it."""

    def __init__(self, binary: str, env: Optional[Mapping[str, str]]) -> None:
        self.proc = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.stdin: IO[bytes] = self.proc.stdin
        self.stdout: IO[bytes] = self.proc.stdout
        self.out = self.stdout.fileno()
        self.poller = select.poll()
        self.poller.register(self.out, select.POLLIN)
        # The input is written without blocking: a child that stops taking
        # input until its answers are read must not stall a writer while no
        # call is reading (see _write_blocked).
        self.inp = self.stdin.fileno()
        os.set_blocking(self.inp, False)
        self.in_poller = select.poll()
        self.in_poller.register(self.inp, select.POLLOUT)
        self.both_poller = select.poll()
        self.both_poller.register(self.inp, select.POLLOUT)
        self.both_poller.register(self.out, select.POLLIN)
        self.write_lock = threading.Lock()
        # A call is writing; the lines of calls that come meanwhile wait in
        # `queued` for it to send them. Both guarded by self.lock.
        self.writing = False
        self.queued: List[bytes] = []
        # Guards pending, dead, reading and every slot's answer, error and woken.
        self.lock = threading.Lock()
        self.pending: Dict[int, _Slot] = {}
        self.dead = False
        # A caller is reading the answers for everyone.
        self.reading = False
        # close() has begun: the last reader closes the output.
        self.closing = False
        # Only the reading caller touches these two.
        self.buf = bytearray()
        self.scanned = 0

    def submit(self, key: int, line: bytes) -> _Slot:
        slot = _Slot()
        with self.lock:
            if self.dead:
                slot.error = ServiceDiedError("SERVICE_DIED", "palimbra --serve has exited")
                return slot
            self.pending[key] = slot
            if self.writing:
                # A write lets other threads take the interpreter, so with
                # many callers one is nearly always in a write: waiting for
                # the write lock would queue them all behind it, each with a
                # sleep and a wake-up. The writer sends this line next.
                self.queued.append(line)
                return slot
            self.writing = True
        data = line
        try:
            with self.write_lock:
                while True:
                    view = memoryview(data)
                    while view:
                        try:
                            view = view[os.write(self.inp, view):]
                        except BlockingIOError:
                            self._write_blocked(slot)
                    with self.lock:
                        if not self.queued:
                            self.writing = False
                            break
                        data = b"".join(self.queued)
                        self.queued.clear()
        except BaseException as e:
            with self.lock:
                self.writing = False
                self.queued.clear()
            # Whoever reads sees the end of the child and fails the calls; a
            # child that closed only its input is ended here so that it does.
            # So is one whose writer was interrupted: part of a line may be
            # sent, and the queued lines of other calls are not.
            self.proc.kill()
            if not isinstance(e, (OSError, ValueError)):
                raise
        return slot

    def _write_blocked(self, own: _Slot) -> None:
        """The child takes no more input for now. It may be waiting for its
        answers to be read, and every other call may be writing too, so
        unless some call is reading already, the writer reads meanwhile."""
        with self.lock:
            lead = not self.reading and not self.dead
            if lead:
                self.reading = True
        if not lead:
            self.in_poller.poll(50)
            return
        try:
            ready = dict(self.both_poller.poll())
            if ready.get(self.out, 0):
                if not self._fill():
                    self._ended()
                    return
                line = self._take_line()
                while line is not None:
                    self._route(line, own)
                    line = self._take_line()
        finally:
            with self.lock:
                self.reading = False
                self._hand_over(own)

    def wait(self, key: int, slot: _Slot, deadline: Optional[float]) -> Optional[bytes]:
        """The call's answer; None when the deadline passed first."""
        try:
            while True:
                with self.lock:
                    if slot.error is not None:
                        raise slot.error
                    if slot.answer is not None:
                        return slot.answer
                    lead = not self.reading
                    self.reading = True
                if lead:
                    try:
                        self._read_until(slot, deadline)
                    finally:
                        with self.lock:
                            self.reading = False
                            if self.closing and self.dead:
                                self.stdout.close()
                            else:
                                self._hand_over(slot)
                    if slot.answer is None and slot.error is None and _passed(deadline):
                        return self._give_up(key, slot)
                    continue
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    return self._give_up(key, slot)
                got = slot.wake.acquire(True, -1 if remaining is None else remaining)
                with self.lock:
                    if not got and slot.woken:
                        # Woken just after the wait gave up: take the wake
                        # back (it cannot block) so the slot can sleep again.
                        slot.wake.acquire()
                    slot.woken = False
        except BaseException:
            self.forget(key)
            raise

    def _give_up(self, key: int, slot: _Slot) -> Optional[bytes]:
        with self.lock:
            self.pending.pop(key, None)
            if slot.error is not None:
                raise slot.error
            return slot.answer

    def _wake(self, slot: _Slot) -> None:
        """Holds self.lock."""
        if not slot.woken:
            slot.woken = True
            slot.wake.release()

    def _hand_over(self, own: _Slot) -> None:
        """Wakes one other waiting call to read on. Holds self.lock."""
        for slot in self.pending.values():
            if slot is not own and slot.answer is None and slot.error is None:
                self._wake(slot)
                return

    def _read_until(self, slot: _Slot, deadline: Optional[float]) -> None:
        """Reads and routes answer lines until `slot` has its own, the
        deadline passes or the child's output ends."""
        while slot.answer is None and slot.error is None:
            line = self._take_line()
            if line is None:
                if deadline is not None:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0 or not self.poller.poll(math.ceil(remaining * 1000)):
                        return
                if not self._fill():
                    self._ended()
                    return
                continue
            self._route(line, slot)

    def _route(self, line: bytes, own: _Slot) -> None:
        key = _key_of(line)
        if key is None:
            return  # not an envelope: nothing to route it to
        with self.lock:
            owner = self.pending.pop(key, None)
            if owner is not None:
                owner.answer = line
                if owner is not own:
                    self._wake(owner)

    def _take_line(self) -> Optional[bytes]:
        """The next whole line read from the child, without its newline."""
        i = self.buf.find(b"\n", self.scanned)
        if i < 0:
            self.scanned = len(self.buf)
            return None
        line = bytes(self.buf[:i])
        del self.buf[: i + 1]
        self.scanned = 0
        return line

    def _fill(self) -> bool:
        """Reads what the child has written; False at the end of its output."""
        chunk = os.read(self.out, _CHUNK)
        self.buf += chunk
        return bool(chunk)

    def _ended(self) -> None:
        """The child's output ended: fail every call in flight."""
        try:
            status = self.proc.wait(1.0)
        except subprocess.TimeoutExpired:
            # Alive without an output it can answer on: of no use any more.
            self.proc.kill()
            status = self.proc.wait()
        with self.lock:
            self.dead = True
            waiting = list(self.pending.values())
            self.pending.clear()
            for slot in waiting:
                slot.error = ServiceDiedError(
                    "SERVICE_DIED", f"palimbra --serve exited with status {status} while the call was in flight")
                self._wake(slot)

    def ended(self) -> bool:
        """Whether the child is gone, noticed or not by a reading call."""
        return self.dead or self.proc.poll() is not None

    def forget(self, key: int) -> None:
        with self.lock:
            self.pending.pop(key, None)

    def close(self) -> None:
        with self.write_lock:
            try:
                self.stdin.close()
            except OSError:
                pass
        with self.lock:
            self.closing = True
            # A call still reading (only when the child has ended under it)
            # meets the end of the output and closes it on its way out.
            drain = not self.reading
            self.reading = True
        deadline = time.monotonic() + EXIT_GRACE
        if drain:
            # Late answers of calls that gave up are read and dropped, so
            # that a child blocked writing them can finish and exit.
            try:
                while not self.dead:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0 or not self.poller.poll(math.ceil(remaining * 1000)):
                        break
                    if not os.read(self.out, _CHUNK):
                        break
            except OSError:
                pass
        try:
            self.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        with self.lock:
            self.dead = True
            if drain:
                self.stdout.close()


def _key_of(line: bytes) -> Optional[int]:
    """The id of an answer line. Only the id is read here: the reading call
    routes the answers of every thread while they wait for it, so the rest
    is decoded by the owner, on its own time."""
    if line.startswith(b'{"id":'):
        end = line.find(b",", 6, 32)
        if end > 6 and line[6:end].isdigit():
            return int(line[6:end])
    # Another layout than the service's own: the whole line tells.
    try:
        env = json.loads(line)
        key = env["id"]
        int(env["exit"])
        env["response"]
    except (ValueError, KeyError, TypeError):
        return None
    return key if isinstance(key, int) else None


def _answer_of(line: bytes) -> Answer:
    try:
        env = json.loads(line)
        return int(env["exit"]), env["response"]
    except (ValueError, KeyError, TypeError):
        raise ProcessError("PROCESS_FAILED", "palimbra --serve answered with a line that is not an envelope") from None


def _passed(deadline: Optional[float]) -> bool:
    return deadline is not None and time.monotonic() >= deadline


class Service(_core.Operations):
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
        return child.proc.pid if child is not None and not child.ended() else None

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
        # Whether the child still runs costs a system call, which lets other
        # threads take the interpreter; asked under self._lock, every other
        # call would queue behind it, each with a sleep and a wake-up. Asked
        # first, the lock is only taken again (and the child restarted) when
        # the answer was no.
        live = self._child
        if live is not None and live.ended():
            live = None
        with self._lock:
            if self._closed:
                raise ClosedError("CLOSED", "the service is closed")
            child = live if live is not None and live is self._child else self._running_child()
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
        deadline = None if timeout is None else time.monotonic() + timeout
        slot = child.submit(key, line)
        answer = child.wait(key, slot, deadline)
        if answer is None:
            raise CallTimeoutError("CALL_TIMEOUT", f"palimbra --serve did not answer within {timeout} s")
        status, response = _answer_of(answer)
        if not isinstance(response, dict) or not isinstance(response.get("success"), bool):
            raise ProcessError("PROCESS_FAILED", f"palimbra --serve answered with exit {status} and no response")
        return response

    def _running_child(self) -> _Child:
        """The live child, started or restarted as needed. Holds self._lock."""
        if self._child is not None and not self._child.ended():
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
