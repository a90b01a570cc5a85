// The one-shot client against the real program.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import {
  BinaryNotFoundError,
  CallTimeoutError,
  Client,
  ConfigError,
  ModelError,
  PalimbraError,
  PolicyViolationError,
  ProcessError,
  ProtocolMismatchError,
  RequestError,
  ScopeError,
  ValidationError,
  findBinary,
} from "../dist/index.js";
import { BACKENDS, ORDERS, SCOPE, TREE, binary, fakeModel, oneShot, script, tempDir, treeWith } from "./helpers.mjs";

test("generate returns the program's answer, typed", async () => {
  const r = await new Client({ binary }).generate({ backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE });
  const want = oneShot({ op: "generate", backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE });
  assert.deepEqual(r.response, want);
  assert.equal(r.sql, want.sql);
  assert.match(r.sql, /\$1/);
  assert.deepEqual(r.args, want.args);
  assert.ok(r.args.includes("acme"));
  assert.equal(r.backend, "sql");
  assert.equal(r.explain, want.explain);
  assert.equal(r.doc, undefined);
  assert.deepEqual(r.scope.map((f) => f.field), ["tenant_id"]);
  assert.deepEqual(r.ast, TREE);
});

test("generate on every back end", async () => {
  const c = new Client({ binary });
  for (const backend of BACKENDS) {
    const r = await c.generate({ backend, config: ORDERS, ast: TREE, scope: SCOPE });
    assert.equal(r.backend, backend);
    if (backend === "sql" || backend === "mysql") assert.ok(r.sql && r.doc === undefined);
    else if (backend === "mongo") assert.equal(r.doc.collection, "orders");
    else assert.equal(r.doc.method, "GET");
  }
});

test("validate: success, and findings with paths and suggestions", async () => {
  const c = new Client({ binary });
  assert.ok((await c.validate({ config: ORDERS, ast: TREE })).explain);
  const bad = treeWith({
    filter: { type: "comparison", field: "stauts", operator: "equals", value: { kind: "enum", v: "paid" } },
    limit: -1,
  });
  await assert.rejects(c.validate({ config: ORDERS, ast: bad }), (e) => {
    assert.ok(e instanceof ValidationError && !(e instanceof PolicyViolationError));
    assert.equal(e.code, "VALIDATION_FAILED");
    const byPath = Object.fromEntries(e.findings.map((f) => [f.path, f]));
    assert.equal(byPath.filter.code, "unknown_field");
    assert.ok(byPath.filter.suggestions.includes("status"));
    assert.equal(byPath.limit.code, "invalid_paging");
    return true;
  });
});

test("each family of failure has its class", async () => {
  const c = new Client({ binary });
  const policyTree = treeWith({
    filter: { type: "comparison", field: "country", operator: "notEquals", value: { kind: "string", v: "FR" } },
  });
  const cases = [
    [ConfigError, "INVALID_CONFIG", () => c.validate({ config: { entity: "orders", fields: [] }, ast: TREE })],
    [ScopeError, "INVALID_SCOPE", () => c.generate({ backend: "sql", config: ORDERS, ast: TREE })],
    [RequestError, "UNKNOWN_BACKEND", () => c.generate({ backend: "oracle", config: ORDERS, ast: TREE, scope: SCOPE })],
    [RequestError, "INVALID_REQUEST", () => c.translate({ backend: "sql", config: ORDERS, question: " ", scope: SCOPE })],
    [PolicyViolationError, "POLICY_VIOLATION", () => c.generate({ backend: "sql", config: ORDERS, ast: policyTree, scope: SCOPE })],
  ];
  for (const [cls, code, call] of cases) {
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof cls && e instanceof PalimbraError, `${code}: ${e}`);
      assert.equal(e.code, code);
      assert.ok(e.message);
      assert.equal(e.response.code, code);
      if (code === "POLICY_VIOLATION") {
        assert.equal(e.field, "country");
        assert.deepEqual(e.requireAlsoOneOf, ["status"]);
      }
      return true;
    });
  }
});

test("translate through a model, and with the model down", async () => {
  const model = await fakeModel();
  try {
    const r = await new Client({ binary }).translate({
      backend: "sql",
      config: model.config,
      question: "paid orders",
      scope: SCOPE,
      options: { includeRaw: true },
    });
    assert.match(r.sql, /status/);
    assert.ok(r.raw);
    assert.equal(r.repairAttempts, 0);
    assert.equal(model.calls, 1);
  } finally {
    await model.close();
  }
  const down = { ...ORDERS, model: { provider: "local", protocol: "openai", baseURL: "http://127.0.0.1:9/v1", maxRetries: 0 } };
  await assert.rejects(
    new Client({ binary }).translate({ backend: "sql", config: down, question: "paid", scope: SCOPE }),
    (e) => e instanceof ModelError && e.code === "MODEL_TRANSPORT",
  );
});

test("version handshake", async () => {
  const v = await new Client({ binary }).version();
  assert.equal(v.protocol, "1.2");
  assert.deepEqual([...v.backends].sort(), [...BACKENDS].sort());
});

test("binary search order and the error naming every place", () => {
  const dir = tempDir();
  const saved = { bin: process.env.PALIMBRA_BIN, path: process.env.PATH };
  try {
    process.env.PALIMBRA_BIN = binary;
    assert.equal(new Client().binary, binary);
    const other = script(join(dir, "other"), `exec "${binary}" "$@"\n`);
    assert.equal(new Client({ binary: other }).binary, other);
    delete process.env.PALIMBRA_BIN;
    const pathDir = join(dir, "path");
    mkdirSync(pathDir);
    script(join(pathDir, "palimbra"), `exec "${binary}" "$@"\n`);
    process.env.PATH = pathDir;
    assert.equal(findBinary(undefined, () => undefined), join(pathDir, "palimbra"));
    assert.equal(findBinary(undefined, () => other), other); // the platform package comes before PATH
    process.env.PATH = join(dir, "nowhere");
    assert.throws(
      () => findBinary(undefined, () => undefined),
      (e) => {
        assert.ok(e instanceof BinaryNotFoundError);
        for (const place of ["binary", "PALIMBRA_BIN", "@palimbra/", "PATH"]) assert.ok(e.message.includes(place), e.message);
        return true;
      },
    );
    process.env.PALIMBRA_BIN = join(dir, "missing");
    assert.throws(() => new Client(), /PALIMBRA_BIN/);
    assert.throws(() => new Client({ binary: join(dir, "missing") }), BinaryNotFoundError);
  } finally {
    if (saved.bin === undefined) delete process.env.PALIMBRA_BIN;
    else process.env.PALIMBRA_BIN = saved.bin;
    process.env.PATH = saved.path;
  }
});

test("a program of another protocol is refused", async () => {
  const old = script(
    join(tempDir(), "old"),
    `cat >/dev/null; echo '{"success":true,"protocol":"9.0","op":"version","version":"9","backends":["sql"]}'\n`,
  );
  await assert.rejects(new Client({ binary: old }).generate({ backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE }), (e) => {
    assert.ok(e instanceof ProtocolMismatchError);
    assert.match(e.message, /9\.0/);
    return true;
  });
});

test("a crashing program is a process error; a slow one times out and is ended", async () => {
  const dir = tempDir();
  const crash = script(join(dir, "crash"), "cat >/dev/null; echo 'palimbra: boom' >&2; exit 2\n");
  await assert.rejects(new Client({ binary: crash }).version(), (e) => e instanceof ProcessError && /boom/.test(e.message));
  const marker = join(dir, "pid");
  const slow = script(join(dir, "slow"), `echo $$ > "${marker}"; exec sleep 30\n`);
  const start = Date.now();
  await assert.rejects(new Client({ binary: slow, timeoutMs: 500 }).version(), CallTimeoutError);
  assert.ok(Date.now() - start < 5000);
  const { readFileSync } = await import("node:fs");
  const pid = readFileSync(marker, "utf8").trim();
  await new Promise((r) => setTimeout(r, 100));
  assert.ok(!existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, "utf8").split(" ")[2] === "Z");
});

test("numbers JSON cannot hold are refused before spawning", async () => {
  const bad = treeWith({ filter: { type: "comparison", field: "total", operator: "gt", value: { kind: "number", v: NaN } } });
  await assert.rejects(new Client({ binary }).generate({ backend: "sql", config: ORDERS, ast: bad, scope: SCOPE }), TypeError);
});

test("a request over the size limit is refused as the program would", async () => {
  const question = "x".repeat(33554432);
  await assert.rejects(new Client({ binary }).translate({ backend: "sql", config: ORDERS, question, scope: SCOPE }), (e) => {
    assert.ok(e instanceof RequestError);
    assert.equal(e.code, "INVALID_REQUEST");
    assert.match(e.message, /33554432 byte limit/);
    return true;
  });
});
