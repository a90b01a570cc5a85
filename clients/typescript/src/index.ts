// Client for palimbra: questions and query trees to safe, read-only database
// queries, through the palimbra program (one process per call, or one
// long-lived `--serve` child).
export { Client, type ClientOptions } from "./client.js";
export { Service, type ServiceOptions } from "./service.js";
export {
  Result,
  SUPPORTED_PROTOCOLS,
  PLATFORM_PACKAGE,
  findBinary,
  type GenerateArgs,
  type TranslateArgs,
  type ValidateArgs,
  type VersionInfo,
} from "./core.js";
export * from "./errors.js";
// Only types: the module is empty at run time.
export * from "./protocol.js";
