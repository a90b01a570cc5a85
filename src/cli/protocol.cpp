#include "cli/protocol.h"

#include <fmt/format.h>

#include <cmath>

#include "cli/io.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/quote.h"
#include "text/space.h"

namespace palimbra::cli {

Response errorResponse(std::string_view op, outcome::Code code, std::string message) {
  Response r;
  r.Success = false;
  r.Op = std::string(op);
  r.Code = std::string(outcome::Word(code));
  r.Message = std::move(message);
  return r;
}

namespace {

void DecodeOptions(json::Decoder& d, const json::Value& v, Options& o) {
  d.Record(v, "Options",
           {{"timeoutMs", [&](json::Decoder& x, const json::Value& f) { x.Int(f, o.TimeoutMs); }},
            {"maxRepairs", [&](json::Decoder& x, const json::Value& f) { x.OptInt(f, o.MaxRepairs); }},
            {"scopeInAst", [&](json::Decoder& x, const json::Value& f) { x.Bool(f, o.ScopeInAst); }},
            {"includeRaw", [&](json::Decoder& x, const json::Value& f) { x.Bool(f, o.IncludeRaw); }},
            {"logLevel", [&](json::Decoder& x, const json::Value& f) { x.String(f, o.LogLevel); }},
            {"requestId", [&](json::Decoder& x, const json::Value& f) { x.String(f, o.RequestId); }}});
}

// The first number in `v` that a double cannot hold, in the order in which
// the scope's values are converted, or nullptr.
const json::Value* FirstNonFinite(const json::Value& v) {
  if (v.IsNumber()) return std::isfinite(v.AsDouble()) ? nullptr : &v;
  if (v.packed()) {
    // Packed items are decoded one at a time into the cursor; the bad one is
    // the first number to overflow, found again by position in the unpacked
    // list, which a scope this rare can afford.
    size_t i = 0;
    bool found = !v.ForEachItem([&](const json::Value& item) {
      if (item.IsNumber() && !std::isfinite(item.AsDouble())) return false;
      ++i;
      return true;
    });
    return found ? &v.items()[i] : nullptr;
  }
  for (const json::Value& item : v.items()) {
    if (const json::Value* bad = FirstNonFinite(item)) return bad;
  }
  for (const json::Member& m : v.members()) {
    if (const json::Value* bad = FirstNonFinite(m.second)) return bad;
  }
  return nullptr;
}

// The caller's scope holds generic values: numbers become doubles and
// objects maps. Converted in place, since the parsed document is dropped
// right after: a scope can be most of the request.
json::Value ToGeneric(json::Value&& v) {
  if (v.IsNumber()) return json::Value::Number(v.AsDouble());
  if (v.IsArray()) {
    // Packed items are scalars already checked to be finite; their literals
    // go unread, so the list stays packed.
    if (v.packed()) return std::move(v);
    for (json::Value& item : v.items()) item = ToGeneric(std::move(item));
    return std::move(v);
  }
  if (v.IsObject()) {
    json::Value out = json::Value::Map();
    for (json::Member& m : v.members()) out.Set(std::move(m.first), ToGeneric(std::move(m.second)));
    return out;
  }
  return std::move(v);
}

// Checks a scope object; its members are taken over once decoding is done
// (TakeOver). Each scope given adds its members to the ones before.
void DecodeScope(json::Decoder& d, const json::Value& v, std::vector<const json::Value*>& scopes) {
  if (v.IsNull()) return;
  if (!v.IsObject()) return d.Mismatch("map", v);
  for (const json::Member& m : v.members()) {
    if (const json::Value* bad = FirstNonFinite(m.second)) {
      // The offending number may sit deep inside the member (a list or an
      // object); name it as found there, at the member's path.
      size_t mark = d.Push(m.first);
      std::string got = "number " + bad->literal();
      d.Fail(failure::Errorf("json: cannot unmarshal {} into field {} of type float64", got, d.path())
                 .WithPayload(json::TypeMismatch{d.path(), "float64", got}));
      d.Pop(mark);
      return;
    }
  }
  scopes.push_back(&v);
}

// The values of a request that are taken over from its parsed document
// rather than copied, as decoding found them: which member holds the
// configuration, and the scopes that passed their checks, in document order.
struct Taken {
  const json::Value* config = nullptr;
  std::vector<const json::Value*> scopes;
};

// Moves the values `taken` names out of `doc`, the request document they
// were found in, which the caller owns and drops afterwards. They are found
// among the document's own members, in one pass. Scope members are appended,
// repeats included: a map keeps the last value of a repeated key wherever it
// is read or written, and replacing in place would search the members for
// every key, quadratic in a scope of many keys.
void TakeOver(json::Value& doc, const Taken& taken, std::optional<json::Value>& config,
              std::optional<json::Value>& scope) {
  if (!doc.IsObject()) return;
  size_t nextScope = 0;
  for (json::Member& top : doc.members()) {
    if (&top.second == taken.config) config = std::move(top.second);
    if (nextScope < taken.scopes.size() && &top.second == taken.scopes[nextScope]) {
      ++nextScope;
      if (!scope) scope = json::Value::Map();
      for (json::Member& m : top.second.members()) scope->Add(std::move(m.first), ToGeneric(std::move(m.second)));
    }
  }
}

void DecodeRequestRecord(json::Decoder& d, const json::Value& v, Request& r, Taken& taken) {
  d.Record(v, "Request",
           {{"op", [&](json::Decoder& x, const json::Value& f) { x.String(f, r.Op); }},
            {"backend", [&](json::Decoder& x, const json::Value& f) { x.String(f, r.Backend); }},
            {"config",
             [&](json::Decoder&, const json::Value& f) {
               // Taken over from the parsed document once decoding is done,
               // rather than copied: a configuration can be most of the request.
               taken.config = &f;
               r.Config.emplace();
             }},
            {"query", [&](json::Decoder& x, const json::Value& f) { x.String(f, r.Query); }},
            {"ast",
             [&](json::Decoder& x, const json::Value& f) {
               if (f.IsNull()) {
                 r.Ast.reset();
                 return;
               }
               if (!r.Ast) r.Ast.emplace();
               ast::DecodeQuery(x, f, *r.Ast);
             }},
            {"scope", [&](json::Decoder& x, const json::Value& f) { DecodeScope(x, f, taken.scopes); }},
            {"options", [&](json::Decoder& x, const json::Value& f) { DecodeOptions(x, f, r.Opts); }}});
}

}  // namespace

namespace {

// `release`, when given, is the request text: it is freed as soon as the
// document is parsed, so the text and its decoded form are not both held
// while the records are decoded.
std::variant<Request, Response> decode(std::string_view bytes, std::string* release) {
  if (text::IsBlank(bytes)) {
    return errorResponse("", outcome::Code::InvalidRequest,
                         "empty request: expected one JSON object on stdin, e.g. {\"op\":\"version\"}");
  }
  auto fields = std::make_shared<config::FieldPrefetch>(std::vector<std::string>{"config"});
  auto parsed = json::ParseFirst(bytes, fields.get());
  if (!parsed) {
    return errorResponse("", outcome::Code::InvalidRequest, "request is not valid JSON: " + parsed.error().message());
  }
  bool trailing = false;
  for (size_t i = parsed->consumed; i < bytes.size() && !trailing; ++i) trailing = !json::IsSpace(bytes[i]);
  if (release != nullptr) {
    release->clear();
    release->shrink_to_fit();
    bytes = {};
  }
  Request req;
  json::Decoder d(true);
  // parsed->value is dropped on return, apart from the configuration and
  // scope taken over whole below.
  d.MoveStrings();
  Taken taken;
  if (!parsed->value.IsObject() && !parsed->value.IsNull()) {
    d.Mismatch("object", parsed->value);
  } else {
    DecodeRequestRecord(d, parsed->value, req, taken);
  }
  if (!d.ok()) {
    const failure::Error& e = *d.error();
    if (const auto* tm = e.As<json::TypeMismatch>()) {
      return errorResponse("", outcome::Code::InvalidRequest,
                           fmt::format("field {} must be a {}, got {}", text::Quote(tm->path), tm->want, tm->got));
    }
    return errorResponse("", outcome::Code::InvalidRequest, "request is not valid JSON: " + e.message());
  }
  if (trailing) {
    return errorResponse(req.Op, outcome::Code::InvalidRequest,
                         "request carries trailing content after the JSON object; send exactly one object "
                         "per invocation");
  }
  // parsed->value is this function's own, dropped on return.
  TakeOver(parsed->value, taken, req.Config, req.Scope);
  if (taken.config != nullptr) req.ConfigFields = std::move(fields);
  return req;
}

}  // namespace

std::variant<Request, Response> decodeRequest(std::string_view bytes) { return decode(bytes, nullptr); }

std::variant<Request, Response> decodeRequest(std::string&& bytes) { return decode(bytes, &bytes); }

namespace {

void WriteStrings(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

failure::Status streamResponse(Response&& r, bool pretty, const std::function<bool(std::string&&)>& emit) {
  std::string out;
  // A typical answer fits: growing to it by doubling from nothing left a
  // trail of eight freed blocks in the heap.
  out.reserve(4096);
  json::Writer w(out, pretty);
  // Hands what is written so far on once it is large: the response is
  // never held whole, nor copied into a buffer twice its size as one string
  // growing by doubling would be.
  bool stopped = false;
  bool large = false;
  auto spill = [&] {
    if (stopped) return false;
    if (out.size() < kResponseChunkBytes) return true;
    large = true;
    stopped = !emit(std::move(out));
    out = std::string();
    return !stopped;
  };
  // Memory freed in the middle of the heap stays resident; once a large
  // part has gone out, give its pages back before the next part is built.
  auto released = [&] {
    if (large) ReturnFreedMemory();
  };
  w.DrainAt(kResponseChunkBytes, spill);
  w.BeginObject();
  w.Key("success");
  w.Bool(r.Success);
  w.Key("protocol");
  w.String(r.Protocol);
  auto str = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  // A write cut short because the reader went away is not an encoding
  // failure; the spill after it ends the encoding.
  auto write = [&](const json::Value& v) -> failure::Status {
    auto s = w.Write(v);
    if (!s && stopped) return {};
    return s;
  };
  str("op", r.Op);
  if (!r.Warnings.empty()) {
    w.Key("warnings");
    WriteStrings(w, r.Warnings);
  }
  if (r.Schema) {
    w.Key("schema");
    if (auto s = write(*r.Schema); !s) return failure::Fail(s.error());
    r.Schema.reset();
  }
  str("backend", r.Backend);
  str("sql", r.SQL);
  if (!spill()) return {};
  if (!r.Args.empty()) {
    w.Key("args");
    w.BeginArray();
    for (const auto& a : r.Args) {
      if (auto s = write(a); !s) return failure::Fail(s.error());
      if (!spill()) return {};
    }
    w.EndArray();
    std::vector<json::Value>().swap(r.Args);
    released();
  }
  if (r.Doc) {
    w.Key("doc");
    if (auto s = write(*r.Doc); !s) return failure::Fail(s.error());
    r.Doc.reset();
    released();
    if (!spill()) return {};
  }
  if (r.Ast) {
    w.Key("ast");
    if (auto s = ast::WriteJSON(w, *r.Ast); !s && !stopped) return failure::Fail(s.error());
    r.Ast.reset();
    released();
    if (!spill()) return {};
  }
  if (r.ExplainLater) {
    r.Explain = r.ExplainLater();
    r.ExplainLater = nullptr;
  }
  str("explain", r.Explain);
  std::string().swap(r.Explain);
  if (!spill()) return {};
  if (!r.Scope.empty() || !r.ScopeFilters.empty()) {
    w.Key("scope");
    w.BeginArray();
    for (const auto& s : r.Scope) {
      if (auto st = write(s); !st) return failure::Fail(st.error());
      if (!spill()) return {};
    }
    for (const scope::ScopeFilter& f : r.ScopeFilters) {
      if (auto st = write(scope::ToJSON(f)); !st) return failure::Fail(st.error());
      if (!spill()) return {};
    }
    w.EndArray();
  }
  str("providerUsed", r.ProviderUsed);
  if (r.RepairAttempts != 0) {
    w.Key("repairAttempts");
    w.Int(r.RepairAttempts);
  }
  str("raw", r.Raw);
  str("version", r.Version);
  if (!r.Backends.empty()) {
    w.Key("backends");
    WriteStrings(w, r.Backends);
  }
  str("code", r.Code);
  str("message", r.Message);
  if (!r.Details.empty()) {
    w.Key("details");
    w.BeginArray();
    for (const Detail& d : r.Details) {
      w.BeginObject();
      w.Key("code");
      w.String(d.Code);
      str("path", d.Path);
      str("field", d.Field);
      str("message", d.Message);
      if (!d.Suggestions.empty()) {
        w.Key("suggestions");
        WriteStrings(w, d.Suggestions);
      }
      w.EndObject();
      if (!spill()) return {};
    }
    w.EndArray();
  }
  if (r.PolicyError) {
    w.Key("policyError");
    w.BeginObject();
    w.Key("field");
    w.String(r.PolicyError->Field);
    w.Key("requireAlsoOneOf");
    WriteStrings(w, r.PolicyError->RequireAlsoOneOf);
    w.Key("message");
    w.String(r.PolicyError->Message);
    w.EndObject();
  }
  w.EndObject();
  out.push_back('\n');
  emit(std::move(out));
  return {};
}

failure::Result<std::vector<std::string>> encodeResponseChunks(const Response& r, bool pretty) {
  std::vector<std::string> chunks;
  auto s = streamResponse(Response(r), pretty, [&](std::string&& chunk) {
    chunks.push_back(std::move(chunk));
    return true;
  });
  if (!s) return failure::Fail(s.error());
  return chunks;
}

failure::Result<std::string> encodeResponse(const Response& r, bool pretty) {
  auto chunks = encodeResponseChunks(r, pretty);
  if (!chunks) return failure::Fail(chunks.error());
  std::string out;
  size_t size = 0;
  for (const std::string& c : *chunks) size += c.size();
  out.reserve(size);
  for (const std::string& c : *chunks) out += c;
  return out;
}

}  // namespace palimbra::cli
