"""Fixtures of the client tests: the program under test (PALIMBRA_BIN), a
configuration and trees, and a loopback fake model endpoint."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Iterator, List

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "src"))

ORDERS: Dict[str, Any] = {
    "entity": "orders",
    "backends": {
        "sql": {"table": "sales.orders"},
        "mysql": {"table": "orders"},
        "mongo": {"collection": "orders"},
        "elasticsearch": {"index": "orders"},
        "opensearch": {"alias": "orders-live"},
    },
    "fields": [
        {"name": "id", "type": "number", "indexed": True},
        {"name": "tenant_id", "type": "string", "indexed": True},
        {"name": "status", "type": "enum", "values": ["pending", "paid", "shipped"]},
        {"name": "country", "type": "string"},
        {"name": "total", "type": "number"},
        {"name": "created_at", "type": "date"},
    ],
    "policy": {
        "requiredScope": {"mode": "fields", "fields": ["tenant_id"]},
        "requires": [{"when": {"field": "country", "operators": ["notEquals"]}, "requireAlsoOneOf": ["status"]}],
    },
}

TREE: Dict[str, Any] = {
    "version": "1.0",
    "entity": "orders",
    "filter": {
        "type": "logical",
        "op": "AND",
        "children": [
            {"type": "comparison", "field": "status", "operator": "in", "value": {"kind": "array", "v": ["paid", "shipped"]}},
            {"type": "comparison", "field": "total", "operator": "gte", "value": {"kind": "number", "v": 100}},
        ],
    },
    "sort": [{"field": "created_at", "dir": "DESC"}],
    "limit": 20,
}

SCOPE = {"tenant_id": "acme"}


def tree_with(**changes: Any) -> Dict[str, Any]:
    t = json.loads(json.dumps(TREE))
    t.update(changes)
    return t


@pytest.fixture(scope="session")
def binary() -> str:
    b = os.environ.get("PALIMBRA_BIN", "")
    if not b:
        pytest.fail("PALIMBRA_BIN must name the program under test")
    return b


@pytest.fixture(scope="session")
def serve_binary(binary: str) -> str:
    """The program to run with --serve: the program under test, which must
    answer a version envelope."""
    p = subprocess.run([binary, "--serve"], input=b'{"id":1,"request":{"op":"version"}}\n', capture_output=True,
                       timeout=30, check=False)
    env = json.loads(p.stdout.splitlines()[0])
    assert env["id"] == 1 and env["response"]["success"], p.stdout[:300]
    return binary


class FakeModel:
    """A loopback OpenAI-compatible endpoint that answers every chat request
    with `reply` after `delay` seconds."""

    def __init__(self) -> None:
        self.reply: Any = {"version": "1.0", "entity": "orders",
                           "filter": {"type": "comparison", "field": "status", "operator": "equals",
                                      "value": {"kind": "enum", "v": "paid"}}}
        self.delay = 0.0
        self.calls = 0
        model = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length", "0"))
                self.rfile.read(length)
                model.calls += 1
                time.sleep(model.delay)
                body = json.dumps({"id": "x", "object": "chat.completion", "choices": [
                    {"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": json.dumps(model.reply)}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args: Any) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def config(self) -> Dict[str, Any]:
        c = json.loads(json.dumps(ORDERS))
        c["model"] = {"provider": "local", "protocol": "openai", "model": "m",
                      "baseURL": f"http://127.0.0.1:{self.server.server_address[1]}/v1", "maxRetries": 0}
        return c


@pytest.fixture()
def model() -> Iterator[FakeModel]:
    m = FakeModel()
    yield m
    m.server.shutdown()
    m.server.server_close()


def write_script(path: Path, body: str) -> str:
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path)


def all_backends() -> List[str]:
    return ["sql", "mysql", "mongo", "elasticsearch", "opensearch"]
