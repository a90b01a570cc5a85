// The service client: one `palimbra --serve` child shared by concurrent
// calls. Each call writes one envelope line and waits for the answer line
// with its id (answers may come in any order). While no call is pending the
// child and its pipes are unreferenced, so an idle service never keeps Node
// alive; its input closes when Node exits, which ends the child.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import type { Socket } from "node:net";
import * as core from "./core.js";
import type { GenerateArgs, Result, TranslateArgs, ValidateArgs, VersionInfo } from "./core.js";
import { CallTimeoutError, ClosedError, ProcessError, ServiceDiedError } from "./errors.js";
import type { Request, Response } from "./protocol.js";

export interface ServiceOptions {
  /** Restarts of a dead child allowed within `restartWindowMs` (default 3). */
  maxRestarts?: number;
  /** Default 60000. */
  restartWindowMs?: number;
  /** Default client-side limit of a call in milliseconds. */
  timeoutMs?: number;
  env?: NodeJS.ProcessEnv | undefined;
}

const HANDSHAKE_TIMEOUT_MS = 30000;
const EXIT_GRACE_MS = 10000;
const NEWLINE = 0x0a;

interface Pending {
  resolve: (answer: [number, Response]) => void;
  reject: (e: Error) => void;
}

class Child {
  readonly proc: ChildProcessWithoutNullStreams;
  readonly pending = new Map<number, Pending>();
  readonly exited: Promise<void>;
  dead = false;
  private parts: Buffer[] = [];
  private referenced = true;

  constructor(binary: string, env: NodeJS.ProcessEnv | undefined) {
    this.proc = spawn(binary, ["--serve"], { env, stdio: ["pipe", "pipe", "inherit"] as const }) as unknown as ChildProcessWithoutNullStreams;
    this.proc.stdin.on("error", () => {
      // An ended child: its exit fails what is pending.
    });
    this.proc.stdout.on("data", (chunk: Buffer) => this.onData(chunk));
    this.exited = new Promise<void>((resolve) => {
      const done = (status: number | null, signal: NodeJS.Signals | null): void => {
        this.dead = true;
        const why = signal !== null ? `signal ${signal}` : `status ${status}`;
        for (const p of this.pending.values()) {
          p.reject(new ServiceDiedError("SERVICE_DIED", `palimbra --serve exited with ${why} while the call was in flight`));
        }
        this.pending.clear();
        resolve();
      };
      this.proc.on("close", done);
      this.proc.on("error", (e) => {
        if (!this.dead) {
          for (const p of this.pending.values()) {
            p.reject(new ProcessError("PROCESS_FAILED", `palimbra --serve failed: ${e.message}`));
          }
          this.pending.clear();
          this.dead = true;
          resolve();
        }
      });
    });
    this.unref();
  }

  private onData(chunk: Buffer): void {
    let start = 0;
    for (let i = chunk.indexOf(NEWLINE); i !== -1; i = chunk.indexOf(NEWLINE, start)) {
      // A line within one chunk is decoded in place; one split across
      // chunks is joined first (a newline byte never falls inside a
      // multi-byte character, so every whole line decodes alone).
      let line: string;
      if (this.parts.length === 0) {
        line = chunk.toString("utf8", start, i);
      } else {
        this.parts.push(chunk.subarray(start, i));
        line = Buffer.concat(this.parts).toString("utf8");
        this.parts = [];
      }
      start = i + 1;
      this.route(line);
    }
    if (start < chunk.length) this.parts.push(chunk.subarray(start));
  }

  private route(line: string): void {
    let id: unknown;
    let answer: [number, Response];
    try {
      const env = JSON.parse(line) as { id?: unknown; exit?: unknown; response?: unknown };
      id = env.id;
      answer = [Number(env.exit), env.response as Response];
    } catch {
      return; // not an envelope: nothing to route it to
    }
    if (typeof id !== "number") return;
    const p = this.pending.get(id);
    if (p === undefined) return; // a call that timed out
    this.pending.delete(id);
    this.settle();
    p.resolve(answer);
  }

  submit(id: number, line: string, timeoutMs: number | undefined): Promise<[number, Response]> {
    if (this.dead) return Promise.reject(new ServiceDiedError("SERVICE_DIED", "palimbra --serve has exited"));
    return new Promise<[number, Response]>((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const clear = (): void => {
        if (timer !== undefined) clearTimeout(timer);
      };
      this.pending.set(id, {
        resolve: (a) => {
          clear();
          resolve(a);
        },
        reject: (e) => {
          clear();
          reject(e);
        },
      });
      this.ref();
      if (timeoutMs !== undefined) {
        timer = setTimeout(() => {
          if (!this.pending.delete(id)) return;
          this.settle();
          reject(new CallTimeoutError("CALL_TIMEOUT", `palimbra --serve did not answer within ${timeoutMs} ms`));
        }, timeoutMs);
      }
      this.proc.stdin.write(line);
    });
  }

  private settle(): void {
    if (this.pending.size === 0) this.unref();
  }

  private ref(): void {
    if (this.referenced) return;
    this.referenced = true;
    this.proc.ref();
    (this.proc.stdout as unknown as Socket).ref();
    (this.proc.stdin as unknown as Socket).ref();
  }

  private unref(): void {
    if (!this.referenced) return;
    this.referenced = false;
    this.proc.unref();
    (this.proc.stdout as unknown as Socket).unref();
    (this.proc.stdin as unknown as Socket).unref();
  }

  async close(): Promise<void> {
    this.proc.stdin.end();
    let timer: NodeJS.Timeout | undefined;
    const grace = new Promise<void>((resolve) => {
      timer = setTimeout(() => {
        this.proc.kill("SIGKILL");
        resolve();
      }, EXIT_GRACE_MS);
    });
    // Waiting for the exit must keep Node alive.
    this.ref();
    await Promise.race([this.exited, grace]);
    clearTimeout(timer);
    await this.exited;
  }
}

/** One `palimbra --serve` child shared by concurrent calls. A dead child
 * rejects what is pending with ServiceDiedError and is started again by the
 * next call, at most `maxRestarts` times within `restartWindowMs`. */
export class Service {
  readonly binary: string;
  private readonly env: NodeJS.ProcessEnv | undefined;
  private readonly timeoutMs: number | undefined;
  private readonly maxRestarts: number;
  private readonly windowMs: number;
  private readonly restarts: number[] = [];
  private child: Child | undefined;
  private starting: Promise<Child> | undefined;
  private readonly inflight = new Set<Promise<unknown>>();
  private closed = false;
  private nextId = 1;
  private started = 0;

  constructor(binary: string, options: ServiceOptions = {}) {
    this.binary = binary;
    this.env = options.env;
    this.timeoutMs = options.timeoutMs;
    this.maxRestarts = options.maxRestarts ?? 3;
    this.windowMs = options.restartWindowMs ?? 60000;
  }

  /** How many children this service has started (1 + restarts). */
  get starts(): number {
    return this.started;
  }

  /** The live child's process id. */
  get pid(): number | undefined {
    return this.child !== undefined && !this.child.dead ? this.child.proc.pid : undefined;
  }

  async generate(args: GenerateArgs): Promise<Result> {
    return core.result(await this.call(core.generateRequest(args), args.timeoutMs));
  }

  async validate(args: ValidateArgs): Promise<Result> {
    return core.result(await this.call(core.validateRequest(args), args.timeoutMs));
  }

  async translate(args: TranslateArgs): Promise<Result> {
    return core.result(await this.call(core.translateRequest(args), args.timeoutMs));
  }

  async version(args: { timeoutMs?: number } = {}): Promise<VersionInfo> {
    return core.versionInfo(await this.call(core.VERSION_REQUEST, args.timeoutMs));
  }

  /** Refuses new calls, waits for those in flight, ends the child. */
  async close(): Promise<void> {
    this.closed = true;
    while (this.inflight.size > 0) await Promise.allSettled([...this.inflight]);
    const child = this.child;
    this.child = undefined;
    if (child !== undefined) await child.close();
  }

  private call(request: Request, timeoutMs: number | undefined): Promise<Response> {
    let body: string;
    try {
      body = core.encodeText(request);
    } catch (e) {
      return Promise.reject(e);
    }
    if (this.closed) return Promise.reject(new ClosedError("CLOSED", "the service is closed"));
    const p = this.runningChild().then((child) => this.exchange(child, body, timeoutMs ?? this.timeoutMs));
    const tracked = p.catch(() => undefined);
    this.inflight.add(tracked);
    void tracked.then(() => this.inflight.delete(tracked));
    return p;
  }

  private async exchange(child: Child, body: string, timeoutMs: number | undefined): Promise<Response> {
    const id = this.nextId++;
    const line = `{"id":${id},"request":${body}}\n`;
    const [status, response] = await child.submit(id, line, timeoutMs);
    return core.asResponse(response, `palimbra --serve answered with exit ${status} and no response`);
  }

  private runningChild(): Promise<Child> {
    if (this.child !== undefined && !this.child.dead) return Promise.resolve(this.child);
    if (this.starting === undefined) {
      this.starting = this.start().finally(() => {
        this.starting = undefined;
      });
    }
    return this.starting;
  }

  private async start(): Promise<Child> {
    if (this.child !== undefined) {
      const now = Date.now();
      while (this.restarts.length > 0 && now - this.restarts[0]! > this.windowMs) this.restarts.shift();
      if (this.restarts.length >= this.maxRestarts) {
        throw new ServiceDiedError(
          "SERVICE_DIED",
          `palimbra --serve died ${this.restarts.length + 1} times within ${this.windowMs} ms; ` +
            "not restarting it again (restart budget spent)",
        );
      }
      this.restarts.push(now);
      await this.child.close();
    }
    const child = new Child(this.binary, this.env);
    this.started++;
    this.child = child;
    try {
      core.versionInfo(await this.exchange(child, core.encodeText(core.VERSION_REQUEST), HANDSHAKE_TIMEOUT_MS));
    } catch (e) {
      // Kept as the dead child, so that starting again counts against the
      // restart budget.
      child.proc.kill("SIGKILL");
      await child.close();
      throw e;
    }
    return child;
  }
}
