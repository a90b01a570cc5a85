"""The one-shot client: one process per call."""

from __future__ import annotations

import subprocess
import threading
from typing import TYPE_CHECKING, Mapping, Optional

from . import _core
from ._core import PathLike, VersionInfo
from ._errors import CallTimeoutError, ProcessError
from ._protocol import Request, Response

if TYPE_CHECKING:
    from ._service import Service


class Client(_core.Operations):
    """Runs the palimbra program once per call.

    `binary` is the program to run; when it is None the client looks at
    $PALIMBRA_BIN, then the binary bundled in this package, then `palimbra`
    on PATH. `env` is laid over the inherited environment of every child
    (for example the variable a model block's apiKeyEnv names). `timeout` is
    the default client-side limit of a call in seconds (None: no limit beyond
    the request's own options.timeoutMs).

    The first call checks the program's protocol with the version handshake
    and refuses a program this library does not speak.
    """

    def __init__(self, binary: Optional[PathLike] = None, *, env: Optional[Mapping[str, str]] = None,
                 timeout: Optional[float] = None) -> None:
        self.binary = _core.find_binary(binary)
        self._env = _core.child_env(env)
        self._timeout = timeout
        self._lock = threading.Lock()
        self._checked = False

    def version(self, *, timeout: Optional[float] = None) -> VersionInfo:
        """The handshake: program version, protocol and back ends."""
        info = _core.version_info(self._run(_core.VERSION_REQUEST, timeout))
        self._checked = True
        return info

    def service(self, *, max_restarts: int = 3, restart_window: float = 60.0,
                timeout: Optional[float] = None) -> "Service":
        """A long-lived `palimbra --serve` child for many calls; use it as a
        context manager. At most `max_restarts` restarts of a dead child
        within `restart_window` seconds."""
        from ._service import Service

        return Service(self.binary, env=self._env, timeout=self._timeout if timeout is None else timeout,
                       max_restarts=max_restarts, restart_window=restart_window)

    def _call(self, request: Request, timeout: Optional[float]) -> Response:
        if not self._checked:
            with self._lock:
                if not self._checked:
                    _core.version_info(self._run(_core.VERSION_REQUEST, timeout))
                    self._checked = True
        return self._run(request, timeout)

    def _run(self, request: Request, timeout: Optional[float]) -> Response:
        data = _core.encode(request)
        limit = self._timeout if timeout is None else timeout
        try:
            p = subprocess.run([self.binary], input=data, capture_output=True, timeout=limit, env=self._env,
                               check=False)
        except subprocess.TimeoutExpired:
            raise CallTimeoutError("CALL_TIMEOUT", f"palimbra did not answer within {limit} s") from None
        except OSError as e:
            raise ProcessError("PROCESS_FAILED", f"cannot run {self.binary}: {e}") from None
        return _core.decode(p.stdout, p.returncode, p.stderr)
