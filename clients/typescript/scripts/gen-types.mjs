// Writes src/protocol.ts, the TypeScript types of the protocol's documents,
// from schema/palimbra.schema.json: the schema is the one source of the
// client types. Runs as the first step of `npm run build`.
import { readFile, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { compile } from "json-schema-to-typescript";

const here = dirname(fileURLToPath(import.meta.url));
const schemaPath = process.env.PALIMBRA_SCHEMA ?? join(here, "..", "..", "..", "schema", "palimbra.schema.json");
const schema = JSON.parse(await readFile(schemaPath, "utf8"));

const ts = await compile(schema, "PalimbraRequest", {
  bannerComment:
    "/* Types of the palimbra protocol documents (protocol 1.2), generated from\n" +
    " * schema/palimbra.schema.json by scripts/gen-types.mjs. Do not edit. */",
  unreachableDefinitions: true,
  additionalProperties: false,
  strictIndexSignatures: true,
  format: false,
  cwd: dirname(schemaPath),
});
await writeFile(join(here, "..", "src", "protocol.ts"), ts);
