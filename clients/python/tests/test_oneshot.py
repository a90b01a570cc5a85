"""The one-shot client against the real program."""

from __future__ import annotations

import json
import math
import subprocess
import time
from pathlib import Path
from typing import Any, Dict

import pytest

from conftest import ORDERS, SCOPE, TREE, FakeModel, all_backends, tree_with, write_script

import palimbra
from palimbra import (
    BinaryNotFoundError,
    CallTimeoutError,
    Client,
    ConfigError,
    ModelError,
    PalimbraError,
    PolicyViolationError,
    ProcessError,
    ProtocolMismatchError,
    RequestError,
    ScopeError,
    ValidationError,
)


def one_shot(binary: str, request: Dict[str, Any]) -> Any:
    p = subprocess.run([binary], input=json.dumps(request).encode(), capture_output=True, check=False)
    return json.loads(p.stdout)


def test_generate_sql_returns_the_programs_answer(binary: str) -> None:
    r = Client(binary).generate("sql", ORDERS, TREE, scope=SCOPE)
    want = one_shot(binary, {"op": "generate", "backend": "sql", "config": ORDERS, "ast": TREE, "scope": SCOPE})
    assert r.response == want
    assert r.sql == want["sql"] and "$1" in r.sql and "sales" in r.sql
    assert r.args == want["args"] and "acme" in r.args
    assert r.backend == "sql" and r.op == "generate"
    assert r.explain == want["explain"] and r.explain
    assert r.doc is None
    assert [f["field"] for f in r.scope] == ["tenant_id"]
    assert r.ast == TREE


@pytest.mark.parametrize("backend", all_backends())
def test_generate_every_back_end(binary: str, backend: str) -> None:
    r = Client(binary).generate(backend, ORDERS, TREE, scope=SCOPE)
    assert r.backend == backend
    if backend in ("sql", "mysql"):
        assert r.sql and r.doc is None
    elif backend == "mongo":
        assert r.doc is not None and r.doc["collection"] == "orders" and not r.sql  # type: ignore[typeddict-item]
    else:
        assert r.doc is not None and r.doc["method"] == "GET" and not r.sql  # type: ignore[typeddict-item]


def test_options_are_passed_through(binary: str) -> None:
    r = Client(binary).generate("mongo", ORDERS, TREE, scope=SCOPE, options={"scopeInAst": True})
    # The scoped tree comes back: the tenant predicate is in it.
    assert "tenant_id" in json.dumps(r.ast)
    assert "tenant_id" not in json.dumps(TREE)


def test_validate_success_and_findings(binary: str) -> None:
    c = Client(binary)
    assert c.validate(ORDERS, TREE).explain
    bad = tree_with(filter={"type": "comparison", "field": "stauts", "operator": "equals",
                            "value": {"kind": "enum", "v": "paid"}}, limit=-1)
    with pytest.raises(ValidationError) as e:
        c.validate(ORDERS, bad)
    err = e.value
    assert err.code == "VALIDATION_FAILED" and type(err) is ValidationError
    by_path = {f.path: f for f in err.findings}
    assert by_path["filter"].code == "unknown_field" and "status" in by_path["filter"].suggestions
    assert by_path["limit"].code == "invalid_paging"
    assert err.response is not None and err.response["details"]


def test_each_family_of_failure_has_its_class(binary: str) -> None:
    c = Client(binary)
    cases = [
        (ConfigError, "INVALID_CONFIG", lambda: c.validate({"entity": "orders", "fields": []}, TREE)),
        (ScopeError, "INVALID_SCOPE", lambda: c.generate("sql", ORDERS, TREE)),
        (RequestError, "UNKNOWN_BACKEND", lambda: c.generate("oracle", ORDERS, TREE, scope=SCOPE)),
        (RequestError, "INVALID_REQUEST", lambda: c.translate("sql", ORDERS, "   ", scope=SCOPE)),
        (PolicyViolationError, "POLICY_VIOLATION", lambda: c.generate("sql", ORDERS, tree_with(filter={
            "type": "comparison", "field": "country", "operator": "notEquals",
            "value": {"kind": "string", "v": "FR"}}), scope=SCOPE)),
    ]
    for cls, code, call in cases:
        with pytest.raises(cls) as e:
            call()
        assert e.value.code == code, e.value
        assert e.value.message and e.value.response is not None and e.value.response["code"] == code
    with pytest.raises(PolicyViolationError) as pe:
        cases[-1][2]()
    assert pe.value.field == "country" and pe.value.require_also_one_of == ["status"]


def test_translate_through_a_model(binary: str, model: FakeModel) -> None:
    r = Client(binary).translate("sql", model.config, "paid orders", scope=SCOPE, options={"includeRaw": True})
    assert r.op == "translate" and "status" in r.sql and r.raw and r.repair_attempts == 0
    assert model.calls == 1


def test_translate_with_the_model_down_is_a_model_error(binary: str) -> None:
    cfg = dict(ORDERS, model={"provider": "local", "protocol": "openai", "baseURL": "http://127.0.0.1:9/v1",
                              "maxRetries": 0})
    with pytest.raises(ModelError) as e:
        Client(binary).translate("sql", cfg, "paid orders", scope=SCOPE, options={"timeoutMs": 5000})
    assert e.value.code == "MODEL_TRANSPORT"


def test_version_handshake(binary: str) -> None:
    v = Client(binary).version()
    assert v.protocol == "1.2" and v.version and set(v.backends) == set(all_backends())


def test_binary_search_order(binary: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("PALIMBRA_BIN", binary)
    assert Client().binary == binary
    other = write_script(tmp_path / "other", f'exec "{binary}" "$@"\n')
    assert Client(other).binary == other  # the argument wins over the environment
    monkeypatch.delenv("PALIMBRA_BIN")
    monkeypatch.setattr(palimbra._core, "bundled_binary", lambda: None)
    path_dir = tmp_path / "path"
    path_dir.mkdir()
    write_script(path_dir / "palimbra", f'exec "{binary}" "$@"\n')
    monkeypatch.setenv("PATH", str(path_dir))
    assert Client().binary == str(path_dir / "palimbra")
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(BinaryNotFoundError) as e:
        Client()
    msg = e.value.message
    for place in ("binary=", "PALIMBRA_BIN", "wheel", "PATH"):
        assert place in msg, msg
    monkeypatch.setenv("PALIMBRA_BIN", str(tmp_path / "missing"))
    with pytest.raises(BinaryNotFoundError, match="PALIMBRA_BIN"):
        Client()
    with pytest.raises(FileNotFoundError):
        Client(tmp_path / "missing")


def test_a_program_of_another_protocol_is_refused(tmp_path: Path) -> None:
    fake = write_script(tmp_path / "old", 'cat >/dev/null; echo \'{"success":true,"protocol":"9.0","op":"version",'
                                          '"version":"9.0.0","backends":["sql"]}\'\n')
    with pytest.raises(ProtocolMismatchError) as e:
        Client(fake).generate("sql", ORDERS, TREE, scope=SCOPE)
    assert "9.0" in e.value.message and "1.2" in e.value.message


def test_a_crashing_program_is_a_process_error(tmp_path: Path) -> None:
    fake = write_script(tmp_path / "crash", "cat >/dev/null; echo 'palimbra: boom' >&2; exit 2\n")
    with pytest.raises(ProcessError) as e:
        Client(fake).version()
    assert "boom" in e.value.message and e.value.code == "PROCESS_FAILED"
    garbage = write_script(tmp_path / "garbage", "cat >/dev/null; echo '[1,2'\n")
    with pytest.raises(ProcessError):
        Client(garbage).version()


def test_call_timeout_ends_the_child(tmp_path: Path) -> None:
    marker = tmp_path / "pid"
    slow = write_script(tmp_path / "slow", f'echo $$ > "{marker}"; exec sleep 30\n')
    start = time.monotonic()
    with pytest.raises(CallTimeoutError) as e:
        Client(slow, timeout=0.5).version()
    assert time.monotonic() - start < 5
    assert isinstance(e.value, TimeoutError) and isinstance(e.value, PalimbraError)
    pid = int(marker.read_text())
    assert not Path(f"/proc/{pid}").exists() or "Z" in Path(f"/proc/{pid}/stat").read_text().split()[2]


def circular_tree() -> Dict[str, Any]:
    value: Dict[str, Any] = {"kind": "list", "items": []}
    value["items"].append(value)
    return tree_with(filter={"type": "comparison", "field": "total", "operator": "in", "value": value})


@pytest.mark.parametrize("bad, message", [
    (tree_with(filter={"type": "comparison", "field": "total", "operator": "gt",
                       "value": {"kind": "number", "v": math.nan}}), "Out of range float"),
    (circular_tree(), "Circular reference"),
], ids=["nan", "cycle"])
def test_values_json_cannot_hold_are_refused_before_spawning(binary: str, bad: Dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        Client(binary).generate("sql", ORDERS, bad, scope=SCOPE)


def test_environment_reaches_the_child(binary: str, tmp_path: Path) -> None:
    # The diagnostics level comes from the environment the client hands on.
    log = tmp_path / "log"
    wrapper = write_script(tmp_path / "w", f'exec "{binary}" "$@" 2>>"{log}"\n')
    Client(wrapper, env={"PALIMBRA_LOG_LEVEL": "debug"}).generate("sql", ORDERS, TREE, scope=SCOPE)
    assert '"request completed"' in log.read_text()


def test_a_request_over_the_size_limit_is_refused_as_the_program_would(binary: str, tmp_path: Path) -> None:
    # The service could not tell which call an oversized line belonged to, so
    # the client answers it itself, with the program's code and message.
    question = "x" * 33554432
    with pytest.raises(RequestError) as e:
        Client(binary).translate("sql", ORDERS, question, scope=SCOPE)
    assert e.value.code == "INVALID_REQUEST" and "33554432 byte limit" in e.value.message
