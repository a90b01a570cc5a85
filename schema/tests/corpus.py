"""The requests the project's own tests and tools send to the program, as
documents: example requests, benchmark requests, and the request and generate
fuzz seeds completed the way their fuzz targets complete them."""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

ROOT = Path(__file__).resolve().parents[2]

# Seeds that are deliberately not well-formed requests, with the reason the
# schema refuses them. Every other seed must be accepted.
REJECTED_SEEDS: Dict[str, str] = {
    # Keys match without regard to case in the program; the schema holds
    # the canonical spelling only.
    "generate_mongo/scope-case.json": "key spelled scopE",
    # Names are used as sent: a padded back-end name is unknown.
    "request/translate.json": "backend ' mysql ' is not a registered name",
    # A stress seed whose scope lists hold null, an object and nested lists,
    # none of which a scope value may be.
    "request/long-lists.json": "scope lists hold null, objects and lists",
    # A field record with the empty key, which names no key of it.
    "request/field-with-empty-key.json": "a field with the key \"\"",
}

# Back ends each generate fuzz target sends its seeds to.
_TARGET_BACKENDS = {
    "generate": ["sql", "mysql"],
    "generate_mongo": ["mongo"],
    "generate_search": ["elasticsearch", "opensearch"],
}


def _fuzz_config(target: str) -> Any:
    src = (ROOT / "fuzz" / f"{target}_fuzzer.cpp").read_text()
    m = re.search(r'kConfig = R"\((.*?)\)";', src, re.S)
    assert m, f"no configuration in fuzz/{target}_fuzzer.cpp"
    return json.loads(m.group(1))


def _load(path: Path) -> Any:
    return json.loads(path.read_text(encoding="utf-8"))


def requests() -> Iterator[Tuple[str, Any]]:
    """(name, request) for every request the repository's tools send."""
    for sub in ("examples", "bench/training", "bench/requests"):
        for p in sorted((ROOT / sub).glob("*.json")):
            yield f"{sub}/{p.name}", _load(p)
    for p in sorted((ROOT / "fuzz/corpus/request").iterdir()):
        yield f"request/{p.name}", _load(p)
    for target, backends in _TARGET_BACKENDS.items():
        config = _fuzz_config(target)
        for p in sorted((ROOT / "fuzz/corpus" / target).iterdir()):
            seed = _load(p)
            if not isinstance(seed, dict):
                continue
            for backend in backends:
                req: Dict[str, Any] = dict(seed)
                req["op"] = "generate"
                req.setdefault("config", config)
                req.setdefault("scope", {"tenant_id": "acme"})
                req["backend"] = backend
                name = f"{target}/{p.name}"
                yield (name if len(backends) == 1 else f"{name}@{backend}"), req


def seed_name(name: str) -> str:
    return name.split("@", 1)[0]


def all_backends(req: Any) -> List[Tuple[str, Any]]:
    """The same generate request sent to every back end."""
    out = []
    for b in ("sql", "mysql", "mongo", "elasticsearch", "opensearch"):
        r = dict(req)
        r["backend"] = b
        out.append((b, r))
    return out
