// The request and response documents of protocol "1.2" and their JSON forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "failure/error.h"
#include "gen/statement.h"
#include "json/value.h"
#include "outcome/code.h"
#include "scope/scope.h"

namespace palimbra::cli {

// The build's version: the project version of CMakeLists.txt.
inline constexpr std::string_view kProgramVersion = PALIMBRA_VERSION;
inline constexpr std::string_view kProtocolVersion = "1.2";
inline constexpr size_t kMaxRequestBytes = 33554432;

struct Options {
  int64_t TimeoutMs = 0;
  std::optional<int64_t> MaxRepairs;
  bool ScopeInAst = false;
  bool IncludeRaw = false;
  std::string LogLevel;
  std::string RequestId;
};

struct Request {
  std::string Op;
  std::string Backend;
  // The configuration document as read; present whenever the key was given,
  // even as JSON null.
  std::optional<json::Value> Config;
  // The records of the configuration's field list, decoded while the
  // request was read; Config then holds only their places.
  std::shared_ptr<config::FieldPrefetch> ConfigFields;
  std::string Query;
  std::optional<ast::Query> Ast;
  // The caller's scope, every member of each scope object given, in
  // document order; empty when none was given. Lists and objects in it are
  // generic values (numbers are doubles, objects maps).
  scope::Members Scope;
  Options Opts;
};

struct Detail {
  std::string Code;
  std::string Path;
  std::string Field;
  std::string Message;
  std::vector<std::string> Suggestions;
};

struct PolicyErrorDetail {
  std::string Field;
  std::vector<std::string> RequireAlsoOneOf;
  std::string Message;
};

struct Response {
  bool Success = false;
  std::string Protocol{kProtocolVersion};
  std::string Op;
  std::vector<std::string> Warnings;
  std::string Backend;
  std::string SQL;
  std::vector<json::Value> Args;
  // SQL and Args as the generator built them, spelt out only as they are
  // written: a list of a million values is then never held as text.
  std::optional<gen::SQLStatement> Statement;
  std::optional<json::Value> Doc;
  std::optional<json::Value> Schema;  // op schema: the JSON Schema itself
  std::optional<ast::Query> Ast;
  std::string Explain;
  // When set, the explanation of this tree under ScopeFilters is made as the
  // encoder reaches it, after the arguments and the tree have been written
  // out and released, and written out in pieces as it is made: for a tree of
  // large lists or a scope of many keys it is as large as either.
  struct ExplainSource {
    ast::Query Tree;
    std::shared_ptr<const config::Config> Config;
  };
  std::optional<ExplainSource> ExplainFrom;
  std::vector<json::Value> Scope;  // ScopeFilter documents
  // Further entries of "scope", after those of Scope, each written out only
  // when the encoder reaches it: a scope of many keys would otherwise be
  // held as documents several times its size.
  scope::ScopeFilters ScopeFilters;
  std::string ProviderUsed;
  int64_t RepairAttempts = 0;
  std::string Raw;
  std::string Version;
  std::vector<std::string> Backends;
  std::string Code;
  std::string Message;
  std::vector<Detail> Details;
  std::optional<PolicyErrorDetail> PolicyError;
};

// A failure response with the given op, code and message.
Response errorResponse(std::string_view op, outcome::Code code, std::string message);

// The decoded request, or a ready INVALID_REQUEST response.
std::variant<Request, Response> decodeRequest(std::string_view bytes);
// The same, freeing `bytes` as soon as they are parsed.
std::variant<Request, Response> decodeRequest(std::string&& bytes);

// Encodes a response; fails only for values JSON cannot hold.
failure::Result<std::string> encodeResponse(const Response& r, bool pretty);
// The same text in consecutive pieces of about kResponseChunkBytes, for
// writing out a large response without joining it first.
inline constexpr size_t kResponseChunkBytes = size_t{1} << 20;
failure::Result<std::vector<std::string>> encodeResponseChunks(const Response& r, bool pretty);
// The same pieces handed to `emit` as each fills, so a large response is
// never held whole; each part of `r` is released once it is written.
// Encoding stops when `emit` returns false; it fails, like encodeResponse,
// for a value JSON cannot hold, possibly after some pieces went out. Every
// part is complete before encoding starts (a generated statement included),
// so nothing but such a value can fail once pieces are out. Pieces are of
// about `pieceBytes`; `emit` may take a piece's text or leave it, and then
// its buffer holds the next.
failure::Status streamResponse(Response&& r, bool pretty, const std::function<bool(std::string&&)>& emit,
                               size_t pieceBytes = kResponseChunkBytes);
// The pieces the one-shot program writes its answer in: standard output
// takes them as they come, so none needs to be as large as the service's,
// which holds an answer of one piece back to write it as one line.
inline constexpr size_t kOneShotPieceBytes = size_t{1} << 18;

}  // namespace palimbra::cli
