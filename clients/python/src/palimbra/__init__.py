"""Python client for palimbra: questions and query trees to safe, read-only
database queries, through the palimbra program (one process per call, or one
long-lived `--serve` child).

    from palimbra import Client
    result = Client().generate("sql", config, ast, scope={"tenant_id": "acme"})
    print(result.sql, result.args)
"""

from ._aio import AsyncClient, AsyncService
from ._client import Client
from ._core import SUPPORTED_PROTOCOLS, Result, VersionInfo
from ._errors import (
    BinaryNotFoundError,
    CallTimeoutError,
    ClientError,
    ClosedError,
    ConfigError,
    Finding,
    InternalError,
    ModelError,
    PalimbraError,
    PolicyViolationError,
    ProcessError,
    ProtocolMismatchError,
    RequestError,
    ScopeError,
    ServiceDiedError,
    UnsupportedRequestError,
    ValidationError,
)
from ._service import Service

__version__ = "1.2.4"

__all__ = [
    "AsyncClient",
    "AsyncService",
    "BinaryNotFoundError",
    "CallTimeoutError",
    "Client",
    "ClientError",
    "ClosedError",
    "ConfigError",
    "Finding",
    "InternalError",
    "ModelError",
    "PalimbraError",
    "PolicyViolationError",
    "ProcessError",
    "ProtocolMismatchError",
    "RequestError",
    "Result",
    "SUPPORTED_PROTOCOLS",
    "ScopeError",
    "Service",
    "ServiceDiedError",
    "UnsupportedRequestError",
    "ValidationError",
    "VersionInfo",
]
