#!/usr/bin/env python3
"""Writes src/palimbra/_protocol.py, the typed forms of the protocol's
documents, from schema/palimbra.schema.json. The schema is the one source of
the client types: run this after changing it (a test fails while the written
module and the schema disagree).

    python3 clients/python/gen_types.py          # rewrite the module
    python3 clients/python/gen_types.py --check  # exit 1 when it is stale
"""

from __future__ import annotations

import json
import keyword
import sys
from pathlib import Path
from typing import Any, Dict, List

HERE = Path(__file__).resolve().parent
SCHEMA = HERE.parent.parent / "schema" / "palimbra.schema.json"
OUT = HERE / "src" / "palimbra" / "_protocol.py"

HEADER = '''"""Typed forms of the palimbra protocol documents (protocol 1.2).

Written by clients/python/gen_types.py from schema/palimbra.schema.json; do
not edit by hand. Every form is a TypedDict, so a plain dict of the same
shape is accepted wherever one is expected.
"""

from __future__ import annotations

from typing import Any, Dict, List, Literal, TypedDict, Union
'''


def ref_name(ref: str) -> str:
    return ref.rsplit("/", 1)[1]


def literal(values: List[Any]) -> str:
    return "Literal[" + ", ".join(json.dumps(v) if not isinstance(v, bool) else str(v) for v in values) + "]"


def type_of(s: Dict[str, Any], defs: Dict[str, Any], inline: List[str], hint: str) -> str:
    if "$ref" in s:
        return f'"{ref_name(s["$ref"])}"'
    if "const" in s:
        return literal([s["const"]])
    if "enum" in s:
        return literal(s["enum"])
    for key in ("anyOf", "oneOf"):
        if key in s:
            parts = []
            for sub in s[key]:
                t = type_of(sub, defs, inline, hint)
                if t not in parts:
                    parts.append(t)
            return parts[0] if len(parts) == 1 else "Union[" + ", ".join(parts) + "]"
    t = s.get("type")
    if isinstance(t, list):
        return "Union[" + ", ".join(type_of({"type": x}, defs, inline, hint) for x in t) + "]"
    if t == "string":
        return "str"
    if t == "integer":
        return "int"
    if t == "number":
        return "float"
    if t == "boolean":
        return "bool"
    if t == "null":
        return "None"
    if t == "array":
        return "List[" + (type_of(s["items"], defs, inline, hint) if "items" in s else "Any") + "]"
    if t == "object":
        if "properties" in s:
            name = s.get("title") or hint
            inline.append(typed_dict(name, s, defs, inline))
            return f'"{name}"'
        extra = s.get("additionalProperties")
        if isinstance(extra, dict):
            return "Dict[str, " + type_of(extra, defs, inline, (s.get("title") or hint) + "Entry") + "]"
        return "Dict[str, Any]"
    return "Any"


def typed_dict(name: str, s: Dict[str, Any], defs: Dict[str, Any], inline: List[str]) -> str:
    props: Dict[str, Any] = s.get("properties", {})
    required = set(s.get("required", []))
    fields = {k: type_of(v, defs, inline, name + k[:1].upper() + k[1:]) for k, v in props.items()}
    req = {k: t for k, t in fields.items() if k in required}
    opt = {k: t for k, t in fields.items() if k not in required}
    doc = s.get("description", "")
    plain = all(k.isidentifier() and not keyword.iskeyword(k) for k in opt)
    lines: List[str] = []
    if req and plain:
        lines.append(f'_{name}Required = TypedDict("_{name}Required", {{')
        lines += [f'    "{k}": {t},' for k, t in req.items()]
        lines.append("})")
        lines.append("")
        lines.append("")
        lines.append(f"class {name}(_{name}Required, total=False):")
        if doc:
            lines.append(f'    """{doc}"""')
            if opt:
                lines.append("")
        lines += [f"    {k}: {t}" for k, t in opt.items()]
        if not opt and not doc:
            lines.append("    pass")
    else:
        # Keys that are no Python names, or nothing required: the functional
        # form, every key optional.
        lines.append(f'{name} = TypedDict("{name}", {{')
        lines += [f'    "{k}": {t},' for k, t in fields.items()]
        lines.append(f"}}, total={not opt!s})")
    return "\n".join(lines)


def generate() -> str:
    schema = json.loads(SCHEMA.read_text())
    defs: Dict[str, Any] = schema["$defs"]
    blocks: List[str] = []
    for name, s in defs.items():
        inline: List[str] = []
        if s.get("type") == "object" and "properties" in s:
            main = typed_dict(name, s, defs, inline)
        else:
            main = f"{name} = {type_of(s, defs, inline, name)}"
            if s.get("description"):
                main = f"# {s['description']}\n{main}"
        blocks += inline
        blocks.append(main)
    names = sorted(defs)
    body = "\n\n\n".join(blocks)
    exports = "__all__ = [\n" + "".join(f'    "{n}",\n' for n in names) + "]\n"
    return HEADER + "\n\n" + body + "\n\n\n" + exports


def main() -> int:
    text = generate()
    if "--check" in sys.argv[1:]:
        if not OUT.exists() or OUT.read_text() != text:
            print(f"{OUT} is stale: run python3 {Path(__file__).name}", file=sys.stderr)
            return 1
        return 0
    OUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
