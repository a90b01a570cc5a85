// Judges constrained-reply schemas with a real JSON Schema validator: every
// tree a case calls valid must validate, every tree it calls invalid must
// not. Each schema is also held, independently of the program's own
// accounting, to the rules and documented limits of strict schemas.
//
// usage: node schema_check.mjs cases.json
// cases.json: [{"name", "schema", "valid": [tree...], "invalid": [{"why", "tree"}...],
//               "expectWithin": bool}]
// Prints {"checked": n, "failures": [text...]} on stdout.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const limits = { properties: 5000, nesting: 10, enumValues: 1000, nameChars: 120000, largeEnum: 250, largeEnumChars: 15000 };
// Keywords strict mode accepts; anything else in a schema is refused there.
const allowed = new Set([
  "type", "properties", "required", "additionalProperties", "items", "enum", "const", "anyOf", "$ref", "$defs",
  "minItems", "maxItems", "minimum", "maximum", "description",
]);

function strictProblems(schema) {
  const problems = [];
  const stats = { properties: 0, nesting: 0, enumValues: 0, nameChars: 0 };
  const visit = (s, depth, at) => {
    if (typeof s !== "object" || s === null || Array.isArray(s)) {
      problems.push(`${at}: not a schema object`);
      return;
    }
    for (const k of Object.keys(s)) if (!allowed.has(k)) problems.push(`${at}: keyword ${k} is not allowed`);
    let d = depth;
    if (s.properties !== undefined) {
      d = depth + 1;
      stats.nesting = Math.max(stats.nesting, d);
      const keys = Object.keys(s.properties);
      stats.properties += keys.length;
      if (s.additionalProperties !== false) problems.push(`${at}: additionalProperties is not false`);
      const req = s.required ?? [];
      if (req.length !== keys.length || !keys.every((k) => req.includes(k))) {
        problems.push(`${at}: not every property is required`);
      }
      for (const k of keys) {
        stats.nameChars += k.length;
        visit(s.properties[k], d, `${at}.properties.${k}`);
      }
    } else if (s.type === "object") {
      problems.push(`${at}: object without properties`);
    }
    if (s.enum !== undefined) {
      const chars = s.enum.reduce((n, v) => n + (typeof v === "string" ? v.length : JSON.stringify(v).length), 0);
      stats.enumValues += s.enum.length;
      stats.nameChars += chars;
      if (s.enum.length > limits.largeEnum && chars > limits.largeEnumChars) {
        problems.push(`${at}: an enum of ${s.enum.length} values holds ${chars} characters`);
      }
    }
    if (s.items !== undefined) visit(s.items, d, `${at}.items`);
    if (s.anyOf !== undefined) s.anyOf.forEach((a, i) => visit(a, d, `${at}.anyOf[${i}]`));
    if (s.$defs !== undefined) {
      for (const [k, v] of Object.entries(s.$defs)) {
        stats.nameChars += k.length;
        visit(v, 0, `$defs.${k}`);
      }
    }
  };
  if (schema.type !== "object" || schema.anyOf !== undefined) problems.push("root: must be a plain object schema");
  visit(schema, 0, "root");
  // String lengths above are UTF-16 units; the limits speak of characters,
  // which the ASCII names used in the cases make the same.
  if (stats.properties > limits.properties) problems.push(`${stats.properties} properties in all`);
  if (stats.nesting > limits.nesting) problems.push(`${stats.nesting} levels of nesting`);
  if (stats.enumValues > limits.enumValues) problems.push(`${stats.enumValues} enum values in all`);
  if (stats.nameChars > limits.nameChars) problems.push(`${stats.nameChars} characters of names and values`);
  return { problems, stats };
}

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv2020({ strict: true, strictTypes: false, allowUnionTypes: true, allErrors: false });
const failures = [];
let checked = 0;
for (const c of cases) {
  const { problems, stats } = strictProblems(c.schema);
  if (c.expectWithin !== false) for (const p of problems) failures.push(`${c.name}: ${p}`);
  let validate;
  try {
    validate = ajv.compile(c.schema);
  } catch (e) {
    failures.push(`${c.name}: schema does not compile: ${e.message}`);
    continue;
  }
  for (const tree of c.valid) {
    checked++;
    if (!validate(tree)) {
      failures.push(`${c.name}: valid tree rejected: ${JSON.stringify(tree)}: ${ajv.errorsText(validate.errors)}`);
    }
  }
  for (const { why, tree } of c.invalid) {
    checked++;
    if (validate(tree)) failures.push(`${c.name}: invalid tree (${why}) accepted: ${JSON.stringify(tree)}`);
  }
  if (c.reportStats) process.stderr.write(`${c.name}: ${JSON.stringify(stats)}\n`);
}
process.stdout.write(JSON.stringify({ checked, failures }) + "\n");
