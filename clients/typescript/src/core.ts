// What the one-shot client and the service share: finding the program,
// building request documents, turning response documents into results or
// errors.
import { accessSync, constants, statSync } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, dirname, join } from "node:path";
import type {
  Backend,
  Config,
  MongoFind,
  Options,
  Query,
  Request,
  Response,
  Scope,
  ScopeFilter,
  SearchRequest,
  SqlArg,
} from "./protocol.js";
import {
  BinaryNotFoundError,
  ProcessError,
  ProtocolMismatchError,
  RequestError,
  errorFromResponse,
} from "./errors.js";

/** Protocols this library speaks. */
export const SUPPORTED_PROTOCOLS: readonly string[] = ["1.2"];
/** The program refuses larger requests; the service could not tell which
 * call such a line belonged to, so the client refuses it before sending. */
export const MAX_REQUEST_BYTES = 33554432;
/** The package that carries the program for this platform. */
export const PLATFORM_PACKAGE = `@palimbra/${process.platform}-${process.arch}`;

export interface GenerateArgs {
  backend: Backend | string;
  config: Config;
  ast: Query;
  scope?: Scope;
  options?: Options;
  /** Client-side limit of this call in milliseconds. */
  timeoutMs?: number;
}

export interface ValidateArgs {
  config: Config;
  ast: Query;
  scope?: Scope;
  timeoutMs?: number;
}

export interface TranslateArgs {
  backend: Backend | string;
  config: Config;
  question: string;
  scope?: Scope;
  options?: Options;
  timeoutMs?: number;
}

/** A successful answer: `response` is the whole decoded document, the other
 * members are its parts (empty when not filled). */
export class Result {
  readonly response: Response;
  readonly op: string;
  readonly backend: string;
  readonly sql: string;
  readonly args: SqlArg[];
  readonly doc: MongoFind | SearchRequest | undefined;
  readonly ast: Query | undefined;
  readonly explain: string;
  readonly warnings: string[];
  readonly scope: ScopeFilter[];
  readonly providerUsed: string;
  readonly repairAttempts: number;
  readonly raw: string;
  constructor(response: Response) {
    this.response = response;
    this.op = response.op ?? "";
    this.backend = response.backend ?? "";
    this.sql = response.sql ?? "";
    this.args = response.args ?? [];
    this.doc = response.doc;
    this.ast = response.ast;
    this.explain = response.explain ?? "";
    this.warnings = response.warnings ?? [];
    this.scope = response.scope ?? [];
    this.providerUsed = response.providerUsed ?? "";
    this.repairAttempts = response.repairAttempts ?? 0;
    this.raw = response.raw ?? "";
  }

  /** `doc` as a MongoDB find request (the mongo back end), else undefined. */
  get mongo(): MongoFind | undefined {
    return this.backend === "mongo" ? (this.doc as MongoFind) : undefined;
  }

  /** `doc` as a search request (elasticsearch, opensearch), else undefined. */
  get search(): SearchRequest | undefined {
    return this.backend === "elasticsearch" || this.backend === "opensearch" ? (this.doc as SearchRequest) : undefined;
  }
}

/** The handshake's answer. */
export interface VersionInfo {
  version: string;
  protocol: string;
  backends: string[];
  response: Response;
}

function executable(path: string): boolean {
  try {
    if (!statSync(path).isFile()) return false;
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The program inside the installed platform package, if any. */
export function bundledBinary(): string | undefined {
  try {
    const require = createRequire(import.meta.url);
    const pkg = require.resolve(`${PLATFORM_PACKAGE}/package.json`);
    const bin = join(dirname(pkg), "bin", "palimbra");
    return executable(bin) ? bin : undefined;
  } catch {
    return undefined;
  }
}

/** The program to run: `binary`, else $PALIMBRA_BIN, else the platform
 * package's, else `palimbra` on PATH. */
export function findBinary(binary?: string, bundled: () => string | undefined = bundledBinary): string {
  if (binary !== undefined && binary !== "") {
    if (executable(binary)) return binary;
    throw new BinaryNotFoundError(
      "BINARY_NOT_FOUND",
      `palimbra binary ${JSON.stringify(binary)} (the binary option) is not an executable file`,
    );
  }
  const env = process.env["PALIMBRA_BIN"] ?? "";
  if (env !== "") {
    if (executable(env)) return env;
    throw new BinaryNotFoundError("BINARY_NOT_FOUND", `PALIMBRA_BIN=${JSON.stringify(env)} is not an executable file`);
  }
  const fromPackage = bundled();
  if (fromPackage !== undefined) return fromPackage;
  for (const dir of (process.env["PATH"] ?? "").split(delimiter)) {
    if (dir === "") continue;
    const candidate = join(dir, "palimbra");
    if (executable(candidate)) return candidate;
  }
  throw new BinaryNotFoundError(
    "BINARY_NOT_FOUND",
    `no palimbra binary found: pass new Client({ binary }), set PALIMBRA_BIN, install the platform package ` +
      `${PLATFORM_PACKAGE} (an optional dependency of palimbra), or put palimbra on PATH`,
  );
}

function definedOnly(doc: Record<string, unknown>): Request {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(doc)) if (v !== undefined) out[k] = v;
  return out as unknown as Request;
}

export function generateRequest(a: GenerateArgs): Request {
  return definedOnly({
    op: "generate",
    backend: a.backend,
    config: a.config,
    ast: a.ast,
    scope: a.scope,
    options: a.options,
  });
}

export function validateRequest(a: ValidateArgs): Request {
  return definedOnly({ op: "validate", config: a.config, ast: a.ast, scope: a.scope });
}

export function translateRequest(a: TranslateArgs): Request {
  return definedOnly({
    op: "translate",
    backend: a.backend,
    config: a.config,
    query: a.question,
    scope: a.scope,
    options: a.options,
  });
}

export const VERSION_REQUEST: Request = { op: "version" };

/** The request as one line of UTF-8 JSON text. */
// Whether a document holds a number JSON cannot: JSON.stringify would send
// null in its place and so change the request. A walk of its own, as a
// replacer function would slow every encoding threefold.
function holdsNonFinite(v: unknown): boolean {
  if (typeof v === "number") return !Number.isFinite(v);
  if (v === null || typeof v !== "object") return false;
  if (Array.isArray(v)) return v.some(holdsNonFinite);
  for (const k in v) if (holdsNonFinite((v as Record<string, unknown>)[k])) return true;
  return false;
}

export function encode(request: Request): Buffer {
  return Buffer.from(encodeText(request), "utf8");
}

/** The same line as text: the service writes it into its envelope as it
 * is, without encoding it to bytes and copying those again. */
export function encodeText(request: Request): string {
  if (holdsNonFinite(request)) throw new TypeError("cannot send NaN or an infinite number in JSON");
  const text = JSON.stringify(request);
  if (Buffer.byteLength(text, "utf8") > MAX_REQUEST_BYTES) {
    throw new RequestError("INVALID_REQUEST", `request exceeds the ${MAX_REQUEST_BYTES} byte limit`);
  }
  return text;
}

/** The response document of an answer; ProcessError when there is none. */
export function decode(stdout: string, exitStatus: number | null, stderr = ""): Response {
  const text = stdout.trim();
  if (text === "") {
    const detail = stderr.trim().slice(-2000);
    throw new ProcessError(
      "PROCESS_FAILED",
      `palimbra exited with status ${exitStatus} and no response${detail ? `: ${detail}` : ""}`,
    );
  }
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw new ProcessError("PROCESS_FAILED", `palimbra answered with unreadable JSON (${(e as Error).message})`);
  }
  return asResponse(doc, "palimbra answered with a document that is not a response");
}

export function asResponse(doc: unknown, problem: string): Response {
  if (typeof doc !== "object" || doc === null || typeof (doc as { success?: unknown }).success !== "boolean") {
    throw new ProcessError("PROCESS_FAILED", problem);
  }
  return doc as Response;
}

export function checkProtocol(response: Response): void {
  const protocol = String(response.protocol ?? "");
  if (!SUPPORTED_PROTOCOLS.includes(protocol)) {
    throw new ProtocolMismatchError(
      "PROTOCOL_MISMATCH",
      `palimbra speaks protocol ${JSON.stringify(protocol)}; this library speaks ${SUPPORTED_PROTOCOLS.join(", ")}`,
      response,
    );
  }
}

export function result(response: Response): Result {
  checkProtocol(response);
  if (!response.success) throw errorFromResponse(response);
  return new Result(response);
}

export function versionInfo(response: Response): VersionInfo {
  const r = result(response);
  return {
    version: response.version ?? "",
    protocol: response.protocol,
    backends: response.backends ?? [],
    response: r.response,
  };
}

export function childEnv(env: Record<string, string> | undefined): NodeJS.ProcessEnv | undefined {
  return env === undefined ? undefined : { ...process.env, ...env };
}
