"""Failures as exceptions: one class per family of response codes that a
caller handles differently, and the client's own failures (no program, a
program that speaks another protocol, a child that died or took too long)."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Type

from ._protocol import Response


class PalimbraError(Exception):
    """A failed call. `code` is the response code (or one of the client's own
    codes below), `message` the program's message, `response` the whole
    decoded response document when there was one."""

    def __init__(self, code: str, message: str, response: Optional[Response] = None) -> None:
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.response = response


class RequestError(PalimbraError):
    """The request itself is unusable: INVALID_REQUEST, UNKNOWN_OP, UNKNOWN_BACKEND."""


class ConfigError(PalimbraError):
    """The configuration was rejected: INVALID_CONFIG. The message names the
    first problem found."""


class ScopeError(PalimbraError):
    """The caller's scope was rejected: INVALID_SCOPE."""


class Finding:
    """One validation finding: a stable code, a path into the tree, the field
    concerned and "did you mean" suggestions."""

    __slots__ = ("code", "path", "field", "message", "suggestions")

    def __init__(self, detail: Mapping[str, Any]) -> None:
        self.code: str = str(detail.get("code", ""))
        self.path: str = str(detail.get("path", ""))
        self.field: str = str(detail.get("field", ""))
        self.message: str = str(detail.get("message", ""))
        self.suggestions: List[str] = [str(s) for s in detail.get("suggestions", [])]

    def __repr__(self) -> str:
        return f"Finding(code={self.code!r}, path={self.path!r}, field={self.field!r}, message={self.message!r})"


class ValidationError(PalimbraError):
    """The query tree failed validation: VALIDATION_FAILED, with every
    finding in `findings`."""

    def __init__(self, code: str, message: str, response: Optional[Response] = None) -> None:
        super().__init__(code, message, response)
        details = response.get("details", []) if response is not None else []
        self.findings: List[Finding] = [Finding(d) for d in details]


class PolicyViolationError(ValidationError):
    """The tree breaks a cross-field policy requirement: POLICY_VIOLATION.
    `field` triggered it; one of `require_also_one_of` must also be filtered."""

    def __init__(self, code: str, message: str, response: Optional[Response] = None) -> None:
        super().__init__(code, message, response)
        pe = response.get("policyError") if response is not None else None
        self.field: str = pe["field"] if pe else ""
        self.require_also_one_of: List[str] = list(pe["requireAlsoOneOf"]) if pe else []


class ModelError(PalimbraError):
    """The language model could not produce a query: MODEL_TRANSPORT
    (unreachable, refused, over quota), MODEL_OUTPUT (never a usable tree),
    TIMEOUT (the request's deadline passed)."""


class UnsupportedRequestError(ModelError):
    """The model declined: the configuration cannot express the question
    (UNSUPPORTED_REQUEST)."""


class InternalError(PalimbraError):
    """The generator or the program failed: GENERATE_FAILED, INTERNAL."""


class ClientError(PalimbraError):
    """A failure of the client itself, not a response of the program."""


class BinaryNotFoundError(ClientError, FileNotFoundError):
    """No program was found (code BINARY_NOT_FOUND)."""


class ProtocolMismatchError(ClientError):
    """The program speaks a protocol this library does not (code PROTOCOL_MISMATCH)."""


class ProcessError(ClientError):
    """The program ended without a readable answer (code PROCESS_FAILED)."""


class ServiceDiedError(ProcessError):
    """The service child ended while the call was in flight, or could not be
    restarted within its budget (code SERVICE_DIED)."""


class CallTimeoutError(ClientError, TimeoutError):
    """The call did not finish within the client-side timeout (code CALL_TIMEOUT)."""


class ClosedError(ClientError):
    """The service was closed (code CLOSED)."""


_BY_CODE: Dict[str, Type[PalimbraError]] = {
    "INVALID_REQUEST": RequestError,
    "UNKNOWN_OP": RequestError,
    "UNKNOWN_BACKEND": RequestError,
    "INVALID_CONFIG": ConfigError,
    "INVALID_SCOPE": ScopeError,
    "VALIDATION_FAILED": ValidationError,
    "POLICY_VIOLATION": PolicyViolationError,
    "MODEL_TRANSPORT": ModelError,
    "MODEL_OUTPUT": ModelError,
    "TIMEOUT": ModelError,
    "UNSUPPORTED_REQUEST": UnsupportedRequestError,
    "GENERATE_FAILED": InternalError,
    "INTERNAL": InternalError,
}


def error_from_response(response: Response) -> PalimbraError:
    code = str(response.get("code", "INTERNAL"))
    message = str(response.get("message", ""))
    # A code this library does not know yet is still a failure of the program.
    cls = _BY_CODE.get(code, InternalError)
    return cls(code, message, response)
