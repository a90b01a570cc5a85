"""Checked by mypy --strict (not run): application code using the typed
forms and results, as a user of the installed package would write it."""

from __future__ import annotations

from typing import List, Optional

from palimbra import Client, PalimbraError, ValidationError
from palimbra.types import Config, Query, Response, Scope


def build() -> None:
    config: Config = {
        "entity": "orders",
        "fields": [{"name": "id", "type": "number"}, {"name": "status", "type": "enum", "values": ["paid"]}],
        "backends": {"mongo": {"collection": "orders"}},
    }
    ast: Query = {
        "version": "1.0",
        "entity": "orders",
        "filter": {"type": "comparison", "field": "status", "operator": "equals", "value": {"kind": "enum", "v": "paid"}},
        "sort": [{"field": "id", "dir": "DESC"}],
    }
    scope: Scope = {"tenant_id": "acme"}
    client = Client()
    try:
        r = client.generate("mongo", config, ast, scope=scope)
    except ValidationError as e:
        paths: List[str] = [f.path for f in e.findings]
        print(paths)
        return
    except PalimbraError as e:
        whole: Optional[Response] = e.response
        print(e.code, e.message, whole)
        return
    sql: str = r.sql
    if r.mongo is not None:
        print(r.mongo["collection"], r.mongo["filter"])
    if r.search is not None:
        print(r.search["index"])
    print(sql, r.args, r.explain, r.warnings, [f["field"] for f in r.scope])
    with client.service() as svc:
        print(svc.version().backends)
