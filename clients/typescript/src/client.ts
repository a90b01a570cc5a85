// The one-shot client: one process per call.
import { spawn } from "node:child_process";
import * as core from "./core.js";
import type { GenerateArgs, Result, TranslateArgs, ValidateArgs, VersionInfo } from "./core.js";
import { CallTimeoutError, ProcessError } from "./errors.js";
import type { Request, Response } from "./protocol.js";
import { Service, type ServiceOptions } from "./service.js";

export interface ClientOptions {
  /** The program; default $PALIMBRA_BIN, the platform package's, then PATH. */
  binary?: string;
  /** Laid over the inherited environment of every child (for example the
   * variable that a model block's apiKeyEnv names). */
  env?: Record<string, string>;
  /** Default client-side limit of a call in milliseconds. */
  timeoutMs?: number;
}

/** Runs the palimbra program once per call. The first call checks the
 * program's protocol with the version handshake. */
export class Client {
  readonly binary: string;
  private readonly env: NodeJS.ProcessEnv | undefined;
  private readonly timeoutMs: number | undefined;
  private handshake: Promise<unknown> | undefined;

  constructor(options: ClientOptions = {}) {
    this.binary = core.findBinary(options.binary);
    this.env = core.childEnv(options.env);
    this.timeoutMs = options.timeoutMs;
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
    return core.versionInfo(await this.run(core.VERSION_REQUEST, args.timeoutMs));
  }

  /** A long-lived `palimbra --serve` child for many calls; close() it when done. */
  service(options: ServiceOptions = {}): Service {
    return new Service(this.binary, { env: this.env, timeoutMs: this.timeoutMs, ...options });
  }

  private async call(request: Request, timeoutMs: number | undefined): Promise<Response> {
    // Encoding problems are the caller's, before anything is spawned.
    core.encode(request);
    if (this.handshake === undefined) {
      const check = this.run(core.VERSION_REQUEST, timeoutMs).then(core.versionInfo);
      this.handshake = check;
      check.catch(() => {
        // A failed handshake is tried again by the next call.
        if (this.handshake === check) this.handshake = undefined;
      });
    }
    await this.handshake;
    return this.run(request, timeoutMs);
  }

  private run(request: Request, timeoutMs: number | undefined): Promise<Response> {
    const data = core.encode(request);
    const limit = timeoutMs ?? this.timeoutMs;
    return new Promise<Response>((resolve, reject) => {
      const child = spawn(this.binary, [], { env: this.env, stdio: ["pipe", "pipe", "pipe"] });
      const out: Buffer[] = [];
      const err: Buffer[] = [];
      let timer: NodeJS.Timeout | undefined;
      let settled = false;
      const finish = (fn: () => void): void => {
        if (settled) return;
        settled = true;
        if (timer !== undefined) clearTimeout(timer);
        fn();
      };
      if (limit !== undefined) {
        timer = setTimeout(() => {
          child.kill("SIGKILL");
          finish(() => reject(new CallTimeoutError("CALL_TIMEOUT", `palimbra did not answer within ${limit} ms`)));
        }, limit);
      }
      child.stdout.on("data", (b: Buffer) => out.push(b));
      child.stderr.on("data", (b: Buffer) => err.push(b));
      child.on("error", (e) =>
        finish(() => reject(new ProcessError("PROCESS_FAILED", `cannot run ${this.binary}: ${e.message}`))),
      );
      child.on("close", (code) =>
        finish(() => {
          try {
            resolve(core.decode(Buffer.concat(out).toString("utf8"), code, Buffer.concat(err).toString("utf8")));
          } catch (e) {
            reject(e);
          }
        }),
      );
      // A child that exits before reading everything closes its input; the
      // answer (or its absence) is judged on close.
      child.stdin.on("error", () => {});
      child.stdin.end(data);
    });
  }
}
