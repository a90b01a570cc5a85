// Failures as exceptions: one class per family of response codes that a
// caller handles differently, and the client's own failures.
import type { Detail, Response } from "./protocol.js";

/** A failed call: `code` is the response code (or one of the client's own
 * codes), `message` the program's message, `response` the whole decoded
 * response document when there was one. */
export class PalimbraError extends Error {
  readonly code: string;
  readonly response: Response | undefined;
  constructor(code: string, message: string, response?: Response) {
    super(message);
    this.name = new.target.name;
    this.code = code;
    this.response = response;
  }
}

/** INVALID_REQUEST, UNKNOWN_OP, UNKNOWN_BACKEND. */
export class RequestError extends PalimbraError {}
/** INVALID_CONFIG: the configuration was rejected. */
export class ConfigError extends PalimbraError {}
/** INVALID_SCOPE: the caller's scope was rejected. */
export class ScopeError extends PalimbraError {}

/** One validation finding. */
export interface Finding {
  code: string;
  path: string;
  field: string;
  message: string;
  suggestions: string[];
}

/** VALIDATION_FAILED, with every finding. */
export class ValidationError extends PalimbraError {
  readonly findings: Finding[];
  constructor(code: string, message: string, response?: Response) {
    super(code, message, response);
    this.findings = (response?.details ?? []).map((d: Detail) => ({
      code: d.code,
      path: d.path ?? "",
      field: d.field ?? "",
      message: d.message ?? "",
      suggestions: d.suggestions ?? [],
    }));
  }
}

/** POLICY_VIOLATION: `field` triggered a requirement; one of
 * `requireAlsoOneOf` must also be filtered. */
export class PolicyViolationError extends ValidationError {
  readonly field: string;
  readonly requireAlsoOneOf: string[];
  constructor(code: string, message: string, response?: Response) {
    super(code, message, response);
    this.field = response?.policyError?.field ?? "";
    this.requireAlsoOneOf = response?.policyError?.requireAlsoOneOf ?? [];
  }
}

/** MODEL_TRANSPORT, MODEL_OUTPUT, TIMEOUT: the model could not produce a query. */
export class ModelError extends PalimbraError {}
/** UNSUPPORTED_REQUEST: the model declined the question. */
export class UnsupportedRequestError extends ModelError {}
/** GENERATE_FAILED, INTERNAL. */
export class InternalError extends PalimbraError {}

/** A failure of the client itself, not a response of the program. */
export class ClientError extends PalimbraError {}
/** BINARY_NOT_FOUND */
export class BinaryNotFoundError extends ClientError {}
/** PROTOCOL_MISMATCH */
export class ProtocolMismatchError extends ClientError {}
/** PROCESS_FAILED: the program ended without a readable answer. */
export class ProcessError extends ClientError {}
/** SERVICE_DIED: the service child ended while the call was in flight, or
 * could not be restarted within its budget. */
export class ServiceDiedError extends ProcessError {}
/** CALL_TIMEOUT: no answer within the client-side timeout. */
export class CallTimeoutError extends ClientError {}
/** CLOSED: the service was closed. */
export class ClosedError extends ClientError {}

const byCode: Record<string, new (code: string, message: string, response?: Response) => PalimbraError> = {
  INVALID_REQUEST: RequestError,
  UNKNOWN_OP: RequestError,
  UNKNOWN_BACKEND: RequestError,
  INVALID_CONFIG: ConfigError,
  INVALID_SCOPE: ScopeError,
  VALIDATION_FAILED: ValidationError,
  POLICY_VIOLATION: PolicyViolationError,
  MODEL_TRANSPORT: ModelError,
  MODEL_OUTPUT: ModelError,
  TIMEOUT: ModelError,
  UNSUPPORTED_REQUEST: UnsupportedRequestError,
  GENERATE_FAILED: InternalError,
  INTERNAL: InternalError,
};

export function errorFromResponse(response: Response): PalimbraError {
  const code = response.code ?? "INTERNAL";
  // A code this library does not know yet is still a failure of the program.
  const cls = Object.prototype.hasOwnProperty.call(byCode, code) ? byCode[code]! : InternalError;
  return new cls(code, response.message ?? "", response);
}
