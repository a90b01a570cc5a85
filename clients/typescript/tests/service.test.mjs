// The service client over one `--serve` child.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { CallTimeoutError, Client, ClosedError, ServiceDiedError, ValidationError } from "../dist/index.js";
import { BACKENDS, ORDERS, SCOPE, TREE, binary, fakeModel, oneShot, serveBinary, treeWith, until } from "./helpers.mjs";

const here = dirname(fileURLToPath(import.meta.url));

function mix() {
  const out = [];
  for (let i = 0; i < 12; i++) {
    out.push({ op: "generate", backend: BACKENDS[i % 5], config: ORDERS, scope: { tenant_id: `t${i}` }, ast: treeWith({ limit: i + 1 }) });
  }
  out.push({ op: "validate", config: ORDERS, ast: treeWith({ sort: [{ field: "nope" }] }) });
  return out;
}

test("concurrent calls get their own answers, byte for byte the one-shot ones", async () => {
  const reqs = [...mix(), ...mix(), ...mix()];
  const want = reqs.map(oneShot);
  const svc = new Client({ binary: serveBinary }).service();
  try {
    const got = await Promise.all(
      reqs.map((r) =>
        (r.op === "validate"
          ? svc.validate({ config: r.config, ast: r.ast })
          : svc.generate({ backend: r.backend, config: r.config, ast: r.ast, scope: r.scope })
        ).then(
          (x) => x.response,
          (e) => {
            assert.ok(e instanceof ValidationError);
            return e.response;
          },
        ),
      ),
    );
    assert.deepEqual(got, want);
    assert.equal(svc.starts, 1);
  } finally {
    await svc.close();
  }
});

test("answers many pipe buffers long, with multi-byte text split across reads, reach their callers whole", async () => {
  // Scope values of two-, three- and four-byte characters make answers of
  // several hundred kilobytes that arrive in many pieces, cut anywhere.
  const reqs = ["sql", "mongo", "elasticsearch", "mysql"].map((backend, i) => ({
    op: "generate",
    backend,
    config: ORDERS,
    ast: TREE,
    scope: { tenant_id: Array.from({ length: 400 }, (_, j) => `t-${i}-${j}-` + "é€😀".repeat(30 + 5 * i)) },
  }));
  const want = reqs.map(oneShot);
  assert.ok(want.every((w) => w.success));
  const svc = new Client({ binary: serveBinary }).service();
  try {
    const got = await Promise.all(
      Array.from({ length: 12 }, (_, k) => reqs[k % 4]).map((r) =>
        svc.generate({ backend: r.backend, config: r.config, ast: r.ast, scope: r.scope }).then((x) => x.response),
      ),
    );
    assert.deepEqual(got, Array.from({ length: 12 }, (_, k) => want[k % 4]));
  } finally {
    await svc.close();
  }
});

test("a slow call does not hold back the others; per-call timeouts", async () => {
  const model = await fakeModel();
  const svc = new Client({ binary: serveBinary }).service();
  try {
    model.delay = 2000;
    const slow = svc.translate({ backend: "sql", config: model.config, question: "paid", scope: SCOPE });
    await until(() => model.calls === 1);
    const start = Date.now();
    for (let i = 0; i < 10; i++) await svc.generate({ backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE });
    assert.ok(Date.now() - start < 1500, `${Date.now() - start} ms`);
    assert.match((await slow).sql, /status/);
    await assert.rejects(
      svc.translate({ backend: "sql", config: model.config, question: "paid", scope: SCOPE, timeoutMs: 300 }),
      CallTimeoutError,
    );
    assert.ok((await svc.generate({ backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE })).sql);
  } finally {
    await svc.close();
    await model.close();
  }
});

test("a dead child rejects what is pending and is restarted within the budget", async () => {
  const model = await fakeModel();
  model.delay = 5000;
  const svc = new Client({ binary: serveBinary }).service({ maxRestarts: 2 });
  try {
    await svc.version();
    for (let round = 0; round < 3; round++) {
      const pid = svc.pid;
      assert.ok(pid !== undefined);
      const calls = model.calls;
      const pending = svc.translate({ backend: "sql", config: model.config, question: "paid", scope: SCOPE });
      await until(() => model.calls > calls);
      const start = Date.now();
      process.kill(pid, "SIGKILL");
      await assert.rejects(pending, ServiceDiedError);
      assert.ok(Date.now() - start < 3000);
      if (round < 2) {
        assert.ok((await svc.generate({ backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE })).sql);
        assert.equal(svc.starts, round + 2);
        assert.notEqual(svc.pid, pid);
      }
    }
    await assert.rejects(svc.generate({ backend: "sql", config: ORDERS, ast: TREE, scope: SCOPE }), /restart budget/);
  } finally {
    await svc.close();
    await model.close();
  }
});

test("close waits for calls in flight, ends the child, then refuses", async () => {
  const model = await fakeModel();
  model.delay = 1000;
  const svc = new Client({ binary: serveBinary }).service();
  try {
    const pending = svc.translate({ backend: "sql", config: model.config, question: "paid", scope: SCOPE });
    await until(() => model.calls === 1);
    const pid = svc.pid;
    await svc.close();
    assert.match((await pending).sql, /status/);
    assert.ok(!existsSync(`/proc/${pid}`));
    await assert.rejects(svc.version(), ClosedError);
  } finally {
    await model.close();
  }
});

test("an idle service does not keep Node alive", async () => {
  // A program that makes one call and never closes the service must still
  // exit by itself, and take the child with it.
  const code = `
    import { Client } from ${JSON.stringify(join(here, "..", "dist", "index.js"))};
    const svc = new Client({ binary: ${JSON.stringify(serveBinary)} }).service();
    const r = await svc.generate({ backend: "sql", config: ${JSON.stringify(ORDERS)}, ast: ${JSON.stringify(TREE)}, scope: { tenant_id: "a" } });
    console.log(JSON.stringify({ pid: svc.pid, sql: r.sql.length > 0 }));
  `;
  const child = spawn(process.execPath, ["--input-type=module", "-e", code], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (b) => (out += b));
  const status = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the program did not exit: the idle service kept Node alive"));
    }, 10000);
    child.on("close", (c) => {
      clearTimeout(timer);
      resolve(c);
    });
  });
  assert.equal(status, 0);
  const { pid, sql } = JSON.parse(out);
  assert.ok(sql);
  await until(() => !existsSync(`/proc/${pid}`), 5000);
});
