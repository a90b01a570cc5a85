#!/usr/bin/env python3
"""Writes the requests that bench/run.sh times into one directory.

  requests.py OUTDIR [--limits]

Typical requests are small and derived from bench/requests/typical-generate.json
(20 fields, a 10-node filter with a scope). With --limits it also writes the
request-limit cases, each close to the 32 MiB request limit; they are made
here rather than committed.
"""
import copy
import json
import os
import sys

LIMIT = 33554432
HERE = os.path.dirname(os.path.abspath(__file__))


def dump(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))


def typical():
    with open(os.path.join(HERE, "requests", "typical-generate.json")) as f:
        doc = json.load(f)
    doc["config"]["backends"].update(
        {"mysql": {"table": "tickets"}, "mongo": {"collection": "tickets"}, "elasticsearch": {"index": "tickets"}}
    )
    return doc


def write_typical(out):
    base = typical()
    for backend in ("sql", "mysql", "mongo", "elasticsearch"):
        doc = copy.deepcopy(base)
        doc["backend"] = backend
        dump(os.path.join(out, f"generate-{backend}.json"), doc)
    # Ten comparisons on names the configuration lacks: ten findings, each
    # with its suggestions.
    doc = copy.deepcopy(base)
    doc["op"] = "validate"
    del doc["scope"]
    doc["ast"]["filter"] = {
        "type": "logical",
        "op": "AND",
        "children": [
            {"type": "comparison", "field": f"custmer_{i}", "operator": "equals",
             "value": {"kind": "string", "v": "x"}}
            for i in range(10)
        ],
    }
    dump(os.path.join(out, "validate-10-findings.json"), doc)


def small_ast():
    return {"version": "1.0", "entity": "tickets",
            "filter": {"type": "comparison", "field": "status", "operator": "equals",
                       "value": {"kind": "enum", "v": "open"}}}


def write_raw(path, text):
    data = text.encode()
    assert len(data) <= LIMIT, (path, len(data))
    with open(path, "wb") as f:
        f.write(data)


def write_limits(out):
    base = typical()
    cfg = json.dumps(base["config"], separators=(",", ":"))
    head = '{"op":"generate","backend":"sql","config":' + cfg + ',"ast":' + json.dumps(small_ast())

    # A scope key naming no configured field, holding 16 million numbers.
    write_raw(os.path.join(out, "limit-scope-16m-numbers.json"),
              head + ',"scope":{"tenant_id":"t","no_such_key":[' + ",".join(["7"] * 16_000_000) + "]}}")

    # Unknown select names against 100,000 fields with an unlimited
    # suggestion budget.
    fields = ",".join('{"name":"field_%06d","type":"string"}' % i for i in range(100_000))
    names = ",".join('"nosuch_%06d"' % i for i in range(250_000))
    write_raw(os.path.join(out, "limit-suggest-100k-fields.json"),
              '{"op":"validate","config":{"entity":"tickets","fields":[' + fields +
              '],"policy":{"maxSuggestCalls":-1}},"ast":{"version":"1.0","entity":"tickets","select":[' +
              names + "]}}")

    # A select of one million unknown names.
    names = ",".join('"u%06d"' % i for i in range(1_000_000))
    write_raw(os.path.join(out, "limit-select-1m-unknown.json"),
              '{"op":"validate","config":' + cfg + ',"ast":{"version":"1.0","entity":"tickets","select":[' +
              names + "]}}")

    # A valid 500-node tree: 499 comparisons, each with a 500-element list of
    # 120-byte texts.
    text = "v" * 114
    kids = []
    for i in range(499):
        values = ",".join('"%s%05d"' % (text, (i * 500 + j) % 100000) for j in range(500))
        kids.append('{"type":"comparison","field":"customer","operator":"in","value":{"kind":"array","v":[' +
                    values + "]}}")
    write_raw(os.path.join(out, "limit-tree-500-nodes-lists.json"),
              head.replace('"ast":' + json.dumps(small_ast()),
                           '"ast":{"version":"1.0","entity":"tickets","filter":{"type":"logical","op":"AND",'
                           '"children":[' + ",".join(kids) + "]}}") + ',"scope":{"tenant_id":"t"}}')

    # A configuration of 240,000 fields.
    fields = ",".join('{"name":"field_%06d","type":"string","description":"attribute %06d of the record, as the order system keeps it"}'
                      % (i, i) for i in range(240_000))
    big = dict(base["config"])
    big_cfg = json.dumps(big, separators=(",", ":"))
    big_cfg = big_cfg.replace('"fields":[', '"fields":[' + fields + ",", 1)
    write_raw(os.path.join(out, "limit-config-240k-fields.json"),
              '{"op":"generate","backend":"sql","config":' + big_cfg + ',"ast":' + json.dumps(small_ast()) +
              ',"scope":{"tenant_id":"t"}}')

    # One 30 MB string in a scope value.
    write_raw(os.path.join(out, "limit-scope-30mb-string.json"),
              head + ',"scope":{"tenant_id":"' + "s" * 30_000_000 + '"}}')

    # Shapes where one input byte could become several held at once, valid
    # ones among them (limits_gen.py describes each).
    sys.path.insert(0, HERE)
    import limits_gen

    for name in ("scope-filter", "list-unlimited", "list-bound", "regex-unlimited", "config-synonyms",
                 "suggest-synonyms", "scope-keys"):
        write_raw(os.path.join(out, "limit-" + name + ".json"), limits_gen.SHAPES[name]())


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_typical(out)
    if "--limits" in sys.argv[2:]:
        write_limits(out)


if __name__ == "__main__":
    main()
