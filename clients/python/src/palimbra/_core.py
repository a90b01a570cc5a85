"""What the one-shot and service clients share: finding the program,
building request documents, and turning response documents into results or
exceptions."""

from __future__ import annotations

import json
import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, List, Mapping, Optional, Sequence, Union

from ._errors import BinaryNotFoundError, ProcessError, ProtocolMismatchError, error_from_response
from ._protocol import Backend, Config, MongoFind, Query, Request, Response, Scope, ScopeFilter, SearchRequest

# Protocols this library speaks.
SUPPORTED_PROTOCOLS = ("1.2",)
# The program refuses larger requests; the service could not tell which call
# such a line belonged to, so the client refuses it before sending.
MAX_REQUEST_BYTES = 33554432

PathLike = Union[str, "os.PathLike[str]"]
ConfigLike = Union[Config, Mapping[str, Any]]
QueryLike = Union[Query, Mapping[str, Any]]
ScopeLike = Union[Scope, Mapping[str, Any]]


@dataclass(frozen=True)
class Result:
    """A successful answer. `response` is the whole decoded document; the
    other attributes are its members (empty when the back end or the
    operation does not fill them)."""

    response: Response
    op: str = ""
    backend: str = ""
    sql: str = ""
    args: List[Any] = field(default_factory=list)
    doc: Optional[Union[MongoFind, SearchRequest]] = None
    ast: Optional[Query] = None
    explain: str = ""
    warnings: List[str] = field(default_factory=list)
    scope: List[ScopeFilter] = field(default_factory=list)
    provider_used: str = ""
    repair_attempts: int = 0
    raw: str = ""

    @property
    def mongo(self) -> Optional[MongoFind]:
        """`doc` as a MongoDB find request (the mongo back end), else None."""
        return self.doc if self.backend == "mongo" else None  # type: ignore[return-value]

    @property
    def search(self) -> Optional[SearchRequest]:
        """`doc` as a search request (elasticsearch, opensearch), else None."""
        return self.doc if self.backend in ("elasticsearch", "opensearch") else None  # type: ignore[return-value]


@dataclass(frozen=True)
class VersionInfo:
    """The handshake: program version, protocol version, registered back ends."""

    version: str
    protocol: str
    backends: List[str]
    response: Response


def bundled_binary() -> Optional[Path]:
    """The program shipped inside the installed package, if any."""
    p = Path(__file__).resolve().parent / "_bin" / "palimbra"
    return p if p.is_file() and os.access(p, os.X_OK) else None


def find_binary(binary: Optional[PathLike] = None) -> str:
    """The program to run: `binary`, else $PALIMBRA_BIN, else the bundled
    one, else `palimbra` on PATH."""
    if binary is not None and str(binary) != "":
        p = Path(binary)
        if p.is_file() and os.access(p, os.X_OK):
            return str(p)
        raise BinaryNotFoundError("BINARY_NOT_FOUND", f"palimbra binary {str(binary)!r} (the binary argument) is not an executable file")
    env = os.environ.get("PALIMBRA_BIN", "")
    if env:
        p = Path(env)
        if p.is_file() and os.access(p, os.X_OK):
            return str(p)
        raise BinaryNotFoundError("BINARY_NOT_FOUND", f"PALIMBRA_BIN={env!r} is not an executable file")
    bundled = bundled_binary()
    if bundled is not None:
        return str(bundled)
    on_path = shutil.which("palimbra")
    if on_path:
        return on_path
    raise BinaryNotFoundError(
        "BINARY_NOT_FOUND",
        "no palimbra binary found: pass Client(binary=...), set PALIMBRA_BIN, install a wheel that bundles "
        "the binary for this platform, or put palimbra on PATH",
    )


def _drop_none(d: Mapping[str, Any]) -> Request:
    return {k: v for k, v in d.items() if v is not None}  # type: ignore[return-value]


def generate_request(backend: Union[Backend, str], config: ConfigLike, ast: QueryLike,
                     scope: Optional[ScopeLike], options: Optional[Mapping[str, Any]]) -> Request:
    return _drop_none({"op": "generate", "backend": backend, "config": config, "ast": ast, "scope": scope,
                       "options": options})


def validate_request(config: ConfigLike, ast: QueryLike, scope: Optional[ScopeLike]) -> Request:
    return _drop_none({"op": "validate", "config": config, "ast": ast, "scope": scope})


def translate_request(backend: Union[Backend, str], config: ConfigLike, question: str, scope: Optional[ScopeLike],
                      options: Optional[Mapping[str, Any]]) -> Request:
    return _drop_none({"op": "translate", "backend": backend, "config": config, "query": question, "scope": scope,
                       "options": options})


VERSION_REQUEST: Request = {"op": "version"}


# allow_nan=False: the program cannot read NaN or infinities; fail here with
# a clear ValueError rather than send an unreadable document. Made once: the
# encoder keeps no state between calls, and json.dumps with these options
# would build a new one for every request. The one used first does not look
# for cycles, which costs a fifth of the time of encoding a typical request;
# a cycle then ends in RecursionError, and the checking encoder is asked
# again only then, so that a cycle still fails with its own ValueError.
_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"), check_circular=False)
_CHECKING_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def encode(request: Request) -> bytes:
    try:
        text = _ENCODER.encode(request)
    except RecursionError:
        text = _CHECKING_ENCODER.encode(request)
    data = text.encode("utf-8")
    if len(data) > MAX_REQUEST_BYTES:
        from ._errors import RequestError

        raise RequestError("INVALID_REQUEST", f"request exceeds the {MAX_REQUEST_BYTES} byte limit")
    return data


def decode(stdout: bytes, exit_status: Optional[int], stderr: bytes = b"") -> Response:
    """The response document of one answer; ProcessError when there is none."""
    text = stdout.decode("utf-8", errors="replace").strip()
    if not text:
        detail = stderr.decode("utf-8", errors="replace").strip()[-2000:]
        raise ProcessError("PROCESS_FAILED", f"palimbra exited with status {exit_status} and no response"
                           + (f": {detail}" if detail else ""))
    try:
        doc = json.loads(text)
    except ValueError as e:
        raise ProcessError("PROCESS_FAILED", f"palimbra answered with unreadable JSON ({e})") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("success"), bool):
        raise ProcessError("PROCESS_FAILED", "palimbra answered with a document that is not a response")
    return doc  # type: ignore[return-value]


def check_protocol(response: Response) -> None:
    protocol = str(response.get("protocol", ""))
    if protocol not in SUPPORTED_PROTOCOLS:
        raise ProtocolMismatchError(
            "PROTOCOL_MISMATCH",
            f"palimbra speaks protocol {protocol!r}; this library speaks {', '.join(SUPPORTED_PROTOCOLS)}",
            response,
        )


def result(response: Response) -> Result:
    """The typed result of a response, or the exception of its family."""
    check_protocol(response)
    if not response.get("success"):
        raise error_from_response(response)
    return Result(
        response=response,
        op=response.get("op", ""),
        backend=response.get("backend", ""),
        sql=response.get("sql", ""),
        args=list(response.get("args", [])),
        doc=response.get("doc"),
        ast=response.get("ast"),
        explain=response.get("explain", ""),
        warnings=list(response.get("warnings", [])),
        scope=list(response.get("scope", [])),
        provider_used=response.get("providerUsed", ""),
        repair_attempts=response.get("repairAttempts", 0),
        raw=response.get("raw", ""),
    )


def version_info(response: Response) -> VersionInfo:
    r = result(response)
    return VersionInfo(version=response.get("version", ""), protocol=response["protocol"],
                       backends=list(response.get("backends", [])), response=r.response)


def child_env(env: Optional[Mapping[str, str]]) -> Optional[Mapping[str, str]]:
    """The child's environment: the caller's (where model API keys live,
    named by apiKeyEnv) with `env` laid over it."""
    if env is None:
        return None
    merged = dict(os.environ)
    merged.update(env)
    return merged


def args_for(binary: str, extra: Sequence[str] = ()) -> List[str]:
    return [binary, *extra]


class Operations:
    """The request methods the blocking clients share; each brings its own way of sending one request."""

    def _call(self, request: Request, timeout: Optional[float]) -> Response:
        raise NotImplementedError

    def generate(self, backend: Union[Backend, str], config: ConfigLike, ast: QueryLike,
                 scope: Optional[ScopeLike] = None, options: Optional[Mapping[str, Any]] = None, *,
                 timeout: Optional[float] = None) -> Result:
        """The back-end query for a query tree."""
        return result(self._call(generate_request(backend, config, ast, scope, options), timeout))

    def validate(self, config: ConfigLike, ast: QueryLike, scope: Optional[ScopeLike] = None, *,
                 timeout: Optional[float] = None) -> Result:
        """Checks a query tree; raises ValidationError with every finding."""
        return result(self._call(validate_request(config, ast, scope), timeout))

    def translate(self, backend: Union[Backend, str], config: ConfigLike, question: str,
                  scope: Optional[ScopeLike] = None, options: Optional[Mapping[str, Any]] = None, *,
                  timeout: Optional[float] = None) -> Result:
        """The back-end query for a natural-language question, through the
        configured model."""
        return result(self._call(translate_request(backend, config, question, scope, options), timeout))
