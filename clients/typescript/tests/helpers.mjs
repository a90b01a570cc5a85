// Fixtures of the client tests: the program under test (PALIMBRA_BIN), a
// configuration and trees, and a loopback fake model endpoint.
import { spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";


export const binary = process.env.PALIMBRA_BIN ?? "";
if (!binary) throw new Error("PALIMBRA_BIN must name the program under test");

export const ORDERS = {
  entity: "orders",
  backends: {
    sql: { table: "sales.orders" },
    mysql: { table: "orders" },
    mongo: { collection: "orders" },
    elasticsearch: { index: "orders" },
    opensearch: { alias: "orders-live" },
  },
  fields: [
    { name: "id", type: "number", indexed: true },
    { name: "tenant_id", type: "string", indexed: true },
    { name: "status", type: "enum", values: ["pending", "paid", "shipped"] },
    { name: "country", type: "string" },
    { name: "total", type: "number" },
    { name: "created_at", type: "date" },
  ],
  policy: {
    requiredScope: { mode: "fields", fields: ["tenant_id"] },
    requires: [{ when: { field: "country", operators: ["notEquals"] }, requireAlsoOneOf: ["status"] }],
  },
};

export const TREE = {
  version: "1.0",
  entity: "orders",
  filter: {
    type: "logical",
    op: "AND",
    children: [
      { type: "comparison", field: "status", operator: "in", value: { kind: "array", v: ["paid", "shipped"] } },
      { type: "comparison", field: "total", operator: "gte", value: { kind: "number", v: 100 } },
    ],
  },
  sort: [{ field: "created_at", dir: "DESC" }],
  limit: 20,
};

export const SCOPE = { tenant_id: "acme" };
export const BACKENDS = ["sql", "mysql", "mongo", "elasticsearch", "opensearch"];

export function treeWith(changes) {
  return { ...structuredClone(TREE), ...changes };
}

export function oneShot(request) {
  const p = spawnSync(binary, [], { input: JSON.stringify(request) });
  return JSON.parse(p.stdout.toString("utf8"));
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), "palimbra-ts-"));
}

export function script(path, body) {
  writeFileSync(path, "#!/bin/sh\n" + body);
  chmodSync(path, 0o755);
  return path;
}

// The program under test in service mode; it must answer a version envelope.
export const serveBinary = (() => {
  const p = spawnSync(binary, ["--serve"], { input: '{"id":1,"request":{"op":"version"}}\n', timeout: 30000 });
  const env = JSON.parse(p.stdout.toString("utf8").split("\n")[0]);
  if (env.id !== 1 || env.response?.success !== true) throw new Error(`no service mode: ${p.stdout}`);
  return binary;
})();

// A loopback OpenAI-compatible endpoint answering every chat request with
// `reply` after `delay` ms.
export async function fakeModel() {
  const m = {
    delay: 0,
    calls: 0,
    reply: {
      version: "1.0",
      entity: "orders",
      filter: { type: "comparison", field: "status", operator: "equals", value: { kind: "enum", v: "paid" } },
    },
  };
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      m.calls++;
      setTimeout(() => {
        const body = JSON.stringify({
          id: "x",
          object: "chat.completion",
          choices: [{ index: 0, finish_reason: "stop", message: { role: "assistant", content: JSON.stringify(m.reply) } }],
        });
        res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
        res.end(body);
      }, m.delay);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  m.config = {
    ...structuredClone(ORDERS),
    model: {
      provider: "local",
      protocol: "openai",
      model: "m",
      baseURL: `http://127.0.0.1:${server.address().port}/v1`,
      maxRetries: 0,
    },
  };
  m.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return m;
}

export async function until(pred, ms = 10000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error("condition not reached");
    await new Promise((r) => setTimeout(r, 10));
  }
}
