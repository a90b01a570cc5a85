"""The protocol schema against what really travels: every request the
repository's tools send, the program's real answers to them on all five back
ends and for every failure family, and documents it must refuse.

Needs PALIMBRA_BIN (the program under test) and Debian's python3-jsonschema.
"""

from __future__ import annotations

import copy
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Dict, List, Tuple

import jsonschema
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

SCHEMA_PATH = corpus.ROOT / "schema" / "palimbra.schema.json"
SCHEMA = json.loads(SCHEMA_PATH.read_text())
BACKENDS = ("sql", "mysql", "mongo", "elasticsearch", "opensearch")


def validator(definition: str) -> jsonschema.Draft202012Validator:
    return jsonschema.Draft202012Validator({"$ref": f"#/$defs/{definition}", "$defs": SCHEMA["$defs"]})


REQUEST = validator("Request")
RESPONSE = validator("Response")
SERVICE_REQUEST = validator("ServiceRequest")
SERVICE_RESPONSE = validator("ServiceResponse")


def errors(v: jsonschema.Draft202012Validator, doc: Any) -> List[str]:
    return [f"{list(e.absolute_path)}: {e.message[:200]}" for e in v.iter_errors(doc)]


def binary() -> str:
    b = os.environ.get("PALIMBRA_BIN", "")
    if not b:
        pytest.fail("PALIMBRA_BIN must name the program under test")
    return b


def run(req: Any) -> Tuple[int, Any]:
    p = subprocess.run([binary()], input=json.dumps(req).encode(), capture_output=True, timeout=60)
    out = p.stdout.decode()
    assert out.endswith("\n") and out.count("\n") == 1, out[:300]
    return p.returncode, json.loads(out)


# A configuration with a source for every back end, for the failure table.
ORDERS: Dict[str, Any] = {
    "entity": "orders",
    "backends": {
        "sql": {"table": "orders"},
        "mongo": {"collection": "orders"},
        "elasticsearch": {"index": "orders"},
        "opensearch": {"indexes": ["orders-a", "orders-b"]},
    },
    "fields": [
        {"name": "id", "type": "number", "indexed": True},
        {"name": "tenant_id", "type": "string"},
        {"name": "status", "type": "enum", "values": ["paid", "open"]},
        {"name": "country", "type": "string"},
        {"name": "created_at", "type": "date"},
    ],
    "policy": {"requires": [{"when": {"field": "status"}, "requireAlsoOneOf": ["country"]}]},
}


def tree(filter_: Any = None, **extra: Any) -> Dict[str, Any]:
    t: Dict[str, Any] = {"version": "1.0", "entity": "orders"}
    if filter_ is not None:
        t["filter"] = filter_
    t.update(extra)
    return t


def cmp(field: str, op: str, kind: str = "", v: Any = None) -> Dict[str, Any]:
    c: Dict[str, Any] = {"type": "comparison", "field": field, "operator": op}
    if kind:
        c["value"] = {"kind": kind, "v": v}
    return c


# Requests whose answers cover each failure family; the code each must get.
FAILURES: List[Tuple[str, Any, str]] = [
    ("bad json shape", {"op": "generate", "config": ORDERS, "ast": tree(), "options": {"timeoutMs": "x"}},
     "INVALID_REQUEST"),
    ("unknown op", {"op": "explain"}, "UNKNOWN_OP"),
    ("missing config", {"op": "validate", "ast": tree()}, "INVALID_REQUEST"),
    ("bad config", {"op": "validate", "config": {"entity": "orders", "fields": []}, "ast": tree()}, "INVALID_CONFIG"),
    ("unknown backend", {"op": "generate", "backend": "oracle", "config": ORDERS, "ast": tree()}, "UNKNOWN_BACKEND"),
    ("bad scope", {"op": "generate", "config": ORDERS, "ast": tree(), "scope": {"tenant-id": "x"}}, "INVALID_SCOPE"),
    ("findings", {"op": "validate", "config": ORDERS, "ast": tree(cmp("stauts", "equals", "string", "paid"))},
     "VALIDATION_FAILED"),
    ("policy", {"op": "generate", "config": ORDERS, "ast": tree(cmp("status", "equals", "enum", "paid"))},
     "POLICY_VIOLATION"),
    ("model down", {"op": "translate", "config": {**ORDERS, "model": {"provider": "local", "protocol": "openai",
                                                                        "baseURL": "http://127.0.0.1:9/v1",
                                                                        "maxRetries": 0}},
                    "query": "paid orders", "options": {"timeoutMs": 5000}}, "MODEL_TRANSPORT"),
]

# Successful requests beyond the corpus, shaped to reach parts of the
# documents the corpus may not: every source mode, select and sort.
EXTRA_OK: List[Tuple[str, Any]] = [
    ("sorted page", {"op": "generate", "config": ORDERS, "scope": {"tenant_id": ["a", "b"]},
                     "ast": tree(cmp("created_at", "after", "date", "2024-01-01"), select=["id", "status"],
                                 sort=[{"field": "created_at", "dir": "desc"}], limit=10, offset=20)}),
    ("scoped tree", {"op": "generate", "config": ORDERS, "scope": {"tenant_id": "a"},
                     "ast": tree(cmp("id", "in", "array", [1, 2])), "options": {"scopeInAst": True}}),
    ("validate ok", {"op": "validate", "config": ORDERS, "ast": tree(cmp("id", "isNull"))}),
]


def response_corpus() -> List[Tuple[str, Any, int, Any]]:
    """(name, request, exit status, response) for every request of the corpus
    on every back end it makes sense for, and the failure and extra tables."""
    jobs: List[Tuple[str, Any]] = []
    for name, req in corpus.requests():
        if req.get("op") == "generate":
            for b, r in corpus.all_backends(req):
                jobs.append((f"{corpus.seed_name(name)}@{b}", r))
        else:
            jobs.append((name, req))
    for name, req, _ in FAILURES:
        jobs.append((f"failure:{name}", req))
    for name, req in EXTRA_OK:
        for b, r in corpus.all_backends(req):
            jobs.append((f"extra:{name}@{b}", r))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda j: run(j[1]), jobs))
    return [(n, r, code, resp) for (n, r), (code, resp) in zip(jobs, results)]


@pytest.fixture(scope="module")
def responses() -> List[Tuple[str, Any, int, Any]]:
    return response_corpus()


def test_schema_is_a_valid_2020_12_schema() -> None:
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    assert SCHEMA["$schema"] == "https://json-schema.org/draft/2020-12/schema"


def test_every_request_the_tools_send_is_accepted_except_the_deliberate_ones() -> None:
    seen = set()
    for name, req in corpus.requests():
        seed = corpus.seed_name(name)
        seen.add(seed)
        errs = errors(REQUEST, req)
        if seed in corpus.REJECTED_SEEDS:
            assert errs, f"{name} should be refused: {corpus.REJECTED_SEEDS[seed]}"
        else:
            assert not errs, f"{name}: {errs}"
        # The same request inside a service envelope.
        assert not errors(SERVICE_REQUEST, {"id": 7, "request": req}) or seed in corpus.REJECTED_SEEDS
    missing = set(corpus.REJECTED_SEEDS) - seen
    assert not missing, f"listed rejections that no longer exist: {missing}"


def test_the_corpus_is_not_empty_and_reaches_every_operation() -> None:
    ops = {req.get("op") for _, req in corpus.requests()}
    assert {"generate", "validate", "translate", "version"} <= ops


# Requests the schema must refuse, each for one reason.
def _generate(**over: Any) -> Dict[str, Any]:
    r: Dict[str, Any] = {"op": "generate", "config": copy.deepcopy(ORDERS), "ast": tree(cmp("id", "gt", "number", 1))}
    r.update(over)
    return r


def _with(path: List[Any], value: Any) -> Dict[str, Any]:
    r = _generate()
    node: Any = r
    for k in path[:-1]:
        node = node[k]
    node[path[-1]] = value
    return r


REFUSED_REQUESTS = [
    ("unknown op", {"op": "Version"}),
    ("no op", {"config": ORDERS}),
    ("unknown top-level key", {**_generate(), "limit": 3}),
    ("generate without config", {"op": "generate", "ast": tree()}),
    ("validate without ast", {"op": "validate", "config": ORDERS}),
    ("translate with a blank question", {"op": "translate", "config": ORDERS, "query": "  "}),
    ("unknown option", _generate(options={"timeout": 5})),
    ("timeout as text", _generate(options={"timeoutMs": "5000"})),
    ("fractional integer", _generate(options={"timeoutMs": 1.5})),
    ("unknown operator", _with(["ast", "filter", "operator"], "like")),
    ("comparison without value", _with(["ast", "filter"], {"type": "comparison", "field": "id", "operator": "gt"})),
    ("unknown condition type", _with(["ast", "filter", "type"], "compare")),
    ("NOT over two children", _with(["ast", "filter"], {"type": "logical", "op": "NOT",
                                                          "children": [cmp("id", "isNull"), cmp("id", "isNull")]})),
    ("logical without children", _with(["ast", "filter"], {"type": "logical", "op": "AND", "children": []})),
    ("unknown tree key", _with(["ast", "where"], {})),
    ("sort direction", _with(["ast", "sort"], [{"field": "id", "dir": "up"}])),
    ("relative date without amount", _with(["ast", "filter", "value"], {"kind": "relative_date", "unit": "day"})),
    ("unknown unit", _with(["ast", "filter", "value"], {"kind": "relative_date", "unit": "fortnight", "amount": 1})),
    ("unknown value kind", _with(["ast", "filter", "value"], {"kind": "int", "v": 1})),
    ("config without fields", _with(["config", "fields"], [])),
    ("blank entity", _with(["config", "entity"], "  ")),
    ("enum without values", _with(["config", "fields"], [{"name": "s", "type": "enum"}])),
    ("unknown field type", _with(["config", "fields"], [{"name": "s", "type": "String"}])),
    ("unknown field key", _with(["config", "fields"], [{"name": "s", "type": "string", "alias": "x"}])),
    ("routing without default", _with(["config", "backends", "elasticsearch"],
                                      {"routing": {"strategy": "pattern", "field": "id", "indexPattern": "o-{id}"}})),
    ("routing value as number", _with(["config", "backends", "elasticsearch"],
                                      {"routing": {"strategy": "rules", "default": ["o"], "rules": [
                                          {"when": {"field": "id", "operator": "gt", "value": 5}, "indexes": ["p"]}]}})),
    ("scope value as object", _generate(scope={"tenant_id": {"eq": "a"}})),
    ("unknown back end", _generate(backend="oracle")),
    ("required scope mode", _with(["config", "policy"], {"requiredScope": {"mode": "ANY"}})),
]


@pytest.mark.parametrize("name,req", REFUSED_REQUESTS, ids=[n for n, _ in REFUSED_REQUESTS])
def test_schema_refuses(name: str, req: Any) -> None:
    assert errors(REQUEST, req), f"accepted: {name}"


def test_refused_requests_differ_from_an_accepted_base_only_by_their_fault() -> None:
    # Otherwise a refusal could come from the base document itself.
    assert not errors(REQUEST, _generate())


def test_every_real_response_matches(responses: List[Tuple[str, Any, int, Any]]) -> None:
    bad = []
    for name, _, code, resp in responses:
        errs = errors(RESPONSE, resp)
        if errs:
            bad.append((name, errs[:3]))
        assert code == (0 if resp["success"] else 1), f"{name}: exit {code} for {resp}"
        env = {"id": name, "exit": code, "response": resp}
        assert not errors(SERVICE_RESPONSE, env) or errs
    assert not bad, json.dumps(bad, indent=1)[:4000]


def test_response_corpus_covers_every_back_end_and_failure_family(responses: List[Tuple[str, Any, int, Any]]) -> None:
    ok_backends = {resp.get("backend") for _, _, _, resp in responses if resp["success"]}
    assert ok_backends >= set(BACKENDS)
    codes = {resp.get("code") for _, _, _, resp in responses if not resp["success"]}
    assert codes >= {code for _, _, code in FAILURES}, codes
    ops = {resp.get("op") for _, _, _, resp in responses if resp["success"]}
    assert ops >= {"generate", "validate", "version"}


def test_failure_table_gets_its_codes(responses: List[Tuple[str, Any, int, Any]]) -> None:
    got = {name: resp for name, _, _, resp in responses}
    for name, _, code in FAILURES:
        assert got[f"failure:{name}"].get("code") == code, got[f"failure:{name}"]


def test_deliberately_refused_seeds_are_refused_by_the_program_too(responses: List[Tuple[str, Any, int, Any]]) -> None:
    # A seed the schema refuses must be one the program also refuses, unless
    # the reason is only the spelling of a key (the program folds case).
    for name, _, _, resp in responses:
        seed = corpus.seed_name(name)
        if seed in corpus.REJECTED_SEEDS and "spelled" not in corpus.REJECTED_SEEDS[seed]:
            assert not resp["success"], f"{name} is refused by the schema but answered: {resp}"


def _first(responses: List[Tuple[str, Any, int, Any]], pred: Any) -> Any:
    for _, _, _, resp in responses:
        if pred(resp):
            return copy.deepcopy(resp)
    pytest.fail("no such response in the corpus")


def test_schema_refuses_broken_responses(responses: List[Tuple[str, Any, int, Any]]) -> None:
    mongo = _first(responses, lambda r: r.get("backend") == "mongo" and r["doc"].get("filter"))
    search = _first(responses, lambda r: r.get("backend") == "elasticsearch" and r["success"])
    sql = _first(responses, lambda r: r.get("backend") == "sql" and r["success"] and r.get("args"))
    failure = _first(responses, lambda r: r.get("code") == "VALIDATION_FAILED")
    assert not errors(RESPONSE, mongo) and not errors(RESPONSE, search) and not errors(RESPONSE, sql)

    broken: List[Tuple[str, Any]] = []

    def variant(name: str, base: Any, change: Any) -> None:
        doc = copy.deepcopy(base)
        change(doc)
        broken.append((name, doc))

    variant("mongo operator outside the query language", mongo,
            lambda d: d["doc"]["filter"].__setitem__("$where", "sleep(1000)"))
    variant("mongo sort order", mongo, lambda d: d["doc"].__setitem__("sort", [{"field": "a", "order": 2}]))
    variant("sql text on a document back end", mongo, lambda d: d.__setitem__("sql", "SELECT 1"))
    variant("search clause outside the query language", search,
            lambda d: d["doc"].__setitem__("query", {"script": {"source": "x"}}))
    variant("two clauses in one query", search,
            lambda d: d["doc"].__setitem__("query", {"match_all": {}, "exists": {"field": "a"}}))
    variant("wildcard index", search, lambda d: d["doc"].__setitem__("index", ["*"]))
    variant("search method", search, lambda d: d["doc"].__setitem__("method", "DELETE"))
    variant("document on an SQL back end", sql, lambda d: d.__setitem__("doc", {"collection": "x", "filter": {}}))
    variant("SQL without text", sql, lambda d: d.pop("sql"))
    variant("success with a code", sql, lambda d: d.__setitem__("code", "INTERNAL"))
    variant("failure without a code", failure, lambda d: d.pop("code"))
    variant("unknown code", failure, lambda d: d.__setitem__("code", "NOPE"))
    variant("validation failure without details", failure, lambda d: d.pop("details"))
    variant("wrong protocol", failure, lambda d: d.__setitem__("protocol", "1.1"))
    variant("unknown response key", failure, lambda d: d.__setitem__("hint", "x"))
    for name, doc in broken:
        assert errors(RESPONSE, doc), f"accepted: {name}"


def test_service_envelopes() -> None:
    ok = {"success": True, "protocol": "1.2", "op": "version", "version": "1.2.4", "backends": list(BACKENDS)}
    assert not errors(SERVICE_REQUEST, {"id": "a-1", "request": {"op": "version"}})
    assert not errors(SERVICE_REQUEST, {"id": 12, "request": {"op": "version"}})
    assert not errors(SERVICE_RESPONSE, {"id": None, "exit": 2, "response": {
        "success": False, "protocol": "1.2", "code": "INVALID_REQUEST", "message": "x"}})
    assert not errors(SERVICE_RESPONSE, {"id": 3, "exit": 0, "response": ok})
    for env in ({"id": 1.5, "request": {"op": "version"}}, {"request": {"op": "version"}},
                {"id": 1, "request": {"op": "version"}, "extra": 1}, {"id": None, "request": {"op": "version"}},
                {"id": 1, "request": {"op": "nope"}}):
        assert errors(SERVICE_REQUEST, env), env
    for env in ({"id": 1, "exit": 3, "response": ok}, {"id": 1, "response": ok}, {"id": [1], "exit": 0, "response": ok},
                {"id": 1, "exit": 0, "response": {"success": True}}):
        assert errors(SERVICE_RESPONSE, env), env


def _untimed(resp: Any) -> Any:
    if isinstance(resp, dict) and isinstance(resp.get("message"), str):
        return {**resp, "message": re.sub(r"after \d+ ms", "after N ms", resp["message"])}
    return resp


def test_real_service_envelopes_match(responses: List[Tuple[str, Any, int, Any]]) -> None:
    # The same requests through one --serve process: every answer line is a
    # valid envelope carrying the one-shot answer.
    probe = subprocess.run([binary(), "--serve"], input=b'{"id":0,"request":{"op":"version"}}\n',
                           capture_output=True, timeout=30)
    if probe.returncode != 0 or not probe.stdout.startswith(b'{"id":0'):
        pytest.skip("the program has no --serve")
    lines = b"".join(json.dumps({"id": i, "request": req}).encode() + b"\n"
                     for i, (_, req, _, _) in enumerate(responses))
    p = subprocess.run([binary(), "--serve"], input=lines, capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    got = {}
    for line in p.stdout.splitlines():
        env = json.loads(line)
        assert not errors(SERVICE_RESPONSE, env), (errors(SERVICE_RESPONSE, env), line[:300])
        got[env["id"]] = env
    assert len(got) == len(responses)
    for i, (name, req, code, resp) in enumerate(responses):
        assert got[i]["exit"] == code, name
        # Relative dates resolve against the clock, which moved on; a
        # transport failure quotes how long the connection attempt took.
        if "relative_date" not in json.dumps(req):
            assert _untimed(got[i]["response"]) == _untimed(resp), name
