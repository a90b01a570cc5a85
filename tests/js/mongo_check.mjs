// Runs generated find requests with an in-memory MongoDB query engine over
// sample documents, the way a driver would: timestamp texts of date fields
// become dates, then filter, projection, sort, skip and limit.
//
// Usage: node mongo_check.mjs CASES.json
// CASES.json: {"dateFields": [paths], "docs": [documents],
//              "cases": [{"name": text, "request": find request}]}
// Writes one JSON list to standard output, one entry per case, in order:
// {"name", "ids": [_id of each returned document, in order],
//  "keys": [sorted union of the returned documents' top-level keys],
//  "error": text when the engine rejected the request}.
import { readFileSync } from "node:fs";
import { Query } from "mingo";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const dateFields = new Set(input.dateFields ?? []);

// A BSON date keeps milliseconds; finer fractions are cut, as a driver does.
const timestamp = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d+)?Z$/;
function toDate(v) {
  if (typeof v !== "string") return v;
  const m = timestamp.exec(v);
  if (!m) return v;
  const frac = m[2] ? m[2].slice(0, 4) : "";
  return new Date(m[1] + frac + "Z");
}

function value(v, path) {
  if (!dateFields.has(path)) return v;
  return Array.isArray(v) ? v.map(toDate) : toDate(v);
}

const isPlain = (v) => v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof Date);

// The condition on one field path: an operator document or a literal.
function condition(v, path) {
  if (!isPlain(v) || !Object.keys(v).every((k) => k.startsWith("$"))) return value(v, path);
  const out = {};
  for (const [op, arg] of Object.entries(v)) {
    if (op === "$elemMatch") out[op] = filter(arg, path + ".");
    else if (op === "$not") out[op] = condition(arg, path);
    else if (op === "$regex" || op === "$options") out[op] = arg;
    else out[op] = value(arg, path);
  }
  return out;
}

// A filter document; `prefix` is the array path inside an $elemMatch.
function filter(doc, prefix = "") {
  const out = {};
  for (const [k, v] of Object.entries(doc)) {
    if (k === "$and" || k === "$or" || k === "$nor") out[k] = v.map((d) => filter(d, prefix));
    else out[k] = condition(v, prefix + k);
  }
  return out;
}

function sampleDoc(doc) {
  const out = structuredClone(doc);
  for (const path of dateFields) {
    const parts = path.split(".");
    let at = out;
    for (const p of parts.slice(0, -1)) at = isPlain(at) ? at[p] : undefined;
    const last = parts[parts.length - 1];
    if (isPlain(at) && last in at) at[last] = toDate(at[last]);
  }
  return out;
}

const docs = input.docs.map(sampleDoc);
const results = input.cases.map(({ name, request }) => {
  try {
    let cursor = new Query(filter(request.filter)).find(docs, request.projection);
    if (request.sort) cursor = cursor.sort(Object.fromEntries(request.sort.map((s) => [s.field, s.order])));
    if (request.skip) cursor = cursor.skip(request.skip);
    if (request.limit) cursor = cursor.limit(request.limit);
    const found = cursor.all();
    const keys = [...new Set(found.flatMap((d) => Object.keys(d)))].sort();
    return { name, ids: found.map((d) => d._id), keys };
  } catch (e) {
    return { name, ids: [], keys: [], error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(results));
