#!/usr/bin/env python3
"""Writes the large-request shapes measured by limits.sh into a directory.

Each shape stays within the 33554432-byte request limit; most come close to
it, since the cost of a shape is only interesting near the limit.

    limits_gen.py OUTDIR [SHAPE ...]
"""
import json
import os
import sys

LIMIT = 33554432


def base_config(fields=None, policy=None):
    cfg = {
        "entity": "tickets",
        "backends": {"sql": {"table": "tickets"}},
        "fields": fields
        or [
            {"name": "id", "type": "number"},
            {"name": "tenant_id", "type": "string"},
            {"name": "status", "type": "enum", "values": ["open", "closed"]},
            {"name": "title", "type": "string", "synonyms": ["subject"]},
        ],
    }
    if policy:
        cfg["policy"] = policy
    return cfg


def small_tree(**extra):
    t = {"version": "1.0", "entity": "tickets"}
    t.update(extra)
    return t


def request(op, cfg, tree, scope=None, options=None):
    r = {"op": op, "backend": "sql", "config": cfg, "ast": tree}
    if scope is not None:
        r["scope"] = scope
    if options is not None:
        r["options"] = options
    return r


def dump(obj):
    return json.dumps(obj, separators=(",", ":"))


def with_big(obj, marker, big):
    """Splices a pre-rendered JSON text where a marker string stands."""
    text = dump(obj)
    quoted = json.dumps(marker)
    assert text.count(quoted) == 1
    return text.replace(quoted, big)


def scope_numbers():
    # A scope key naming no configured field, holding 16 million numbers.
    big = "[" + ",".join(["1"] * 16_000_000) + "]"
    return with_big(request("generate", base_config(), small_tree(), {"zone": "@BIG@"}), "@BIG@", big)


def tree_numbers():
    # The same list as the value of a declared field in the tree.
    big = '{"kind":"array","v":[' + ",".join(["1"] * 16_000_000) + "]}"
    tree = small_tree(filter={"type": "comparison", "field": "id", "operator": "in", "value": "@BIG@"})
    return with_big(request("validate", base_config(), tree), "@BIG@", big)


def many_fields(n, width):
    return [{"name": "field_%0*d" % (width, i), "type": "string"} for i in range(n)]


def suggest_unlimited():
    # Unknown select names against 100,000 fields, suggestions unbudgeted.
    cfg = base_config(many_fields(100_000, 6), {"maxSuggestCalls": -1})
    names = ["fielx_%06d" % i for i in range(7 * 1024 * 1024 // 16 // 2)]
    return dump(request("validate", cfg, small_tree(select=names)))


def select_million():
    # One million unknown select names against a small configuration.
    names = ["unknown_%d" % i for i in range(1_000_000)]
    return dump(request("validate", base_config(), small_tree(select=names)))


def tree_lists():
    # 500 nodes (an AND over 499 comparisons) with 500-element lists of
    # 120-byte texts: valid at default limits.
    text = "x" * 120
    kids = [
        {"type": "comparison", "field": "title", "operator": "in", "value": {"kind": "array", "v": [text] * 500}}
        for _ in range(499)
    ]
    tree = small_tree(filter={"type": "logical", "op": "AND", "children": kids})
    return dump(request("generate", base_config(), tree))


def config_fields():
    # A configuration of 240,000 fields.
    fields = [
        {"name": "field_%06d" % i, "type": "string", "synonyms": ["alias_%06d" % i], "description": "d" * 40}
        for i in range(240_000)
    ]
    return dump(request("validate", base_config(fields), small_tree(select=["field_000001"])))


def scope_string():
    # One 30 MB string as a scope value.
    return dump(request("generate", base_config(), small_tree(), {"tenant_id": "a" * 30_000_000}))


def long_name():
    # One unknown select name of 30 MB: echoed in messages and details.
    return dump(request("validate", base_config(), small_tree(select=["n" * 30_000_000])))


def scope_filter():
    # A valid request: one 30 MB scope text, allowed by a lifted value limit,
    # becomes a filter value (bound argument, tree and explanation).
    cfg = base_config(policy={"maxValueLength": -1, "requiredScope": {"mode": "fields", "fields": ["tenant_id"]}})
    return dump(request("generate", cfg, small_tree(), {"tenant_id": "a" * 30_000_000}))


def list_unlimited():
    # An `in` list of 8.3 million numbers with the list limit lifted: beyond
    # the process's own bound.
    big = '{"kind":"array","v":[' + ",".join(["123"] * 8_300_000) + "]}"
    tree = small_tree(filter={"type": "comparison", "field": "id", "operator": "in", "value": "@BIG@"})
    return with_big(request("generate", base_config(policy={"maxListLength": -1}), tree), "@BIG@", big)


def list_bound():
    # The longest list any policy allows: 1,048,576 numbers, valid.
    big = '{"kind":"array","v":[' + ",".join(["123"] * (1 << 20)) + "]}"
    tree = small_tree(filter={"type": "comparison", "field": "id", "operator": "in", "value": "@BIG@"})
    return with_big(request("generate", base_config(policy={"maxListLength": -1}), tree), "@BIG@", big)


def regex_unlimited():
    # A 20 MB pattern of nested groups with the pattern limit lifted.
    big = json.dumps("(" * 10_000_000 + "a" + ")" * 10_000_000)
    tree = small_tree(filter={"type": "comparison", "field": "title", "operator": "regex", "value": {"kind": "string", "v": "@BIG@"}})
    fields = base_config()["fields"] + [{"name": "code", "type": "string", "operators": ["equals", "regex"]}]
    tree = small_tree(filter={"type": "comparison", "field": "code", "operator": "regex", "value": {"kind": "string", "v": "@BIG@"}})
    return with_big(request("generate", base_config(fields, {"maxRegexLength": -1, "maxValueLength": -1}), tree), "@BIG@", big)


def config_synonyms():
    # A configuration of 240,000 fields, each with a synonym and a description.
    fields = [
        {"name": "field_%06d" % i, "type": "string", "synonyms": ["alias_%06d" % i],
         "description": "attribute %06d of the record, kept" % i}
        for i in range(240_000)
    ]
    return dump(request("validate", base_config(fields), small_tree(select=["field_000001"])))


def suggest_synonyms():
    # 100,000 fields with synonyms, 20,000 unknown select names, suggestions
    # unbudgeted.
    fields = [{"name": "field_%06d" % i, "type": "string", "synonyms": ["alias_%06d" % i]} for i in range(100_000)]
    cfg = base_config(fields, {"maxSuggestCalls": -1})
    names = ["fielx_%06d" % i for i in range(20_000)]
    return dump(request("validate", cfg, small_tree(select=names)))


def scope_keys():
    # 60,000 scope keys naming no configured field (about 1 MB).
    return dump(request("generate", base_config(), small_tree(), {"zone_%05d" % i: "x" for i in range(60_000)}))


SHAPES = {
    "scope-numbers": scope_numbers,
    "suggest-unlimited": suggest_unlimited,
    "select-million": select_million,
    "tree-lists": tree_lists,
    "config-fields": config_fields,
    "scope-string": scope_string,
    "tree-numbers": tree_numbers,
    "long-name": long_name,
    "scope-filter": scope_filter,
    "list-unlimited": list_unlimited,
    "list-bound": list_bound,
    "regex-unlimited": regex_unlimited,
    "config-synonyms": config_synonyms,
    "suggest-synonyms": suggest_synonyms,
    "scope-keys": scope_keys,
}


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(SHAPES)
    os.makedirs(out, exist_ok=True)
    for name in names:
        text = SHAPES[name]()
        if len(text) > LIMIT:
            sys.exit("limits_gen: %s is %d bytes, over the request limit" % (name, len(text)))
        with open(os.path.join(out, name + ".json"), "w") as f:
            f.write(text)
        print("%s %d" % (name, len(text)))


if __name__ == "__main__":
    main()
