#include "cli/protocol.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "cli/io.h"
#include "explain/explain.h"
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

// One scope object of the request as the reader handed over its members.
struct ReadScope {
  scope::Members members;
  // The first member holding a number a double cannot hold: its key and
  // that number's literal.
  std::optional<std::pair<std::string, std::string>> nonFinite;
};

// Reads the request: the configuration's field list goes to the field
// read-ahead, and the members of each scope object (the root's "scope"
// member, its key in any letter case as the decoder matches it) straight
// into their compact form, so that a scope of many keys is never held as
// object members (88 bytes each) on its way.
class requestSink final : public json::ElementSink {
 public:
  explicit requestSink(config::FieldPrefetch& fields) : fields_(fields) {}

  bool Wants(std::span<const std::string> keys) override { return fields_.Wants(keys); }
  void Take(uint32_t list, json::Value&& element) override { fields_.Take(list, std::move(element)); }
  bool WantsMembers(std::span<const std::string> keys) override {
    return keys.size() == 1 && json::KeyMatches(keys[0], "scope");
  }
  void TakeMember(uint32_t object, std::string&& key, json::Value&& value) override {
    ReadScope& s = scopes_[object];
    if (!s.nonFinite) {
      if (const json::Value* bad = FirstNonFinite(value)) s.nonFinite.emplace(key, bad->literal());
    }
    // Scalars keep their literal in the compact form and read as doubles
    // there; lists and objects are held as the generic values they stand for.
    if (value.IsArray() || value.IsObject()) value = ToGeneric(std::move(value));
    s.members.Add(key, std::move(value));
  }
  void Reset() override {
    fields_.Reset();
    scopes_.clear();
  }

  // The scope object the reader numbered `object`; an empty one for an
  // object that held no member.
  ReadScope& Scope(uint32_t object) { return scopes_[object]; }

 private:
  config::FieldPrefetch& fields_;
  std::map<uint32_t, ReadScope> scopes_;
};

// Checks a scope object, whose members the reader handed to `sink`; they are
// taken over once decoding is done (TakeOver). Each scope given adds its
// members to the ones before.
void DecodeScope(json::Decoder& d, const json::Value& v, requestSink& sink, std::vector<uint32_t>& scopes) {
  if (v.IsNull()) return;
  if (!v.IsObject()) return d.Mismatch("map", v);
  ReadScope& s = sink.Scope(v.SinkList());
  if (s.nonFinite) {
    // The offending number may sit deep inside the member (a list or an
    // object); name it as found there, at the member's path.
    size_t mark = d.Push(s.nonFinite->first);
    std::string got = "number " + s.nonFinite->second;
    d.Fail(failure::Errorf("json: cannot unmarshal {} into field {} of type float64", got, d.path())
               .WithPayload(json::TypeMismatch{d.path(), "float64", got}));
    d.Pop(mark);
    return;
  }
  scopes.push_back(v.SinkList());
}

// The values of a request that are taken over from its parsed document
// rather than copied, as decoding found them: which member holds the
// configuration, and the scopes that passed their checks, in document order.
struct Taken {
  const json::Value* config = nullptr;
  std::vector<uint32_t> scopes;
};

// Moves the values `taken` names out of `doc`, the request document they
// were found in, which the caller owns and drops afterwards, and out of the
// scopes the reader gave `sink`. A map keeps the last value of a repeated
// key wherever it is read, so the scopes' members are simply appended.
void TakeOver(json::Value& doc, const Taken& taken, requestSink& sink, std::optional<json::Value>& config,
              scope::Members& scope) {
  if (doc.IsObject() && taken.config != nullptr) {
    for (json::Member& top : doc.members()) {
      if (&top.second == taken.config) config = std::move(top.second);
    }
  }
  for (uint32_t object : taken.scopes) scope.Append(std::move(sink.Scope(object).members));
}

// The request document is given up (see decode below): its strings move
// into the request.
void DecodeRequestRecord(json::Decoder& d, json::Value& v, Request& r, requestSink& sink, Taken& taken) {
  d.Record(v, "Request",
           {{"op", [&](json::Decoder& x, json::Value& f) { x.String(f, r.Op); }},
            {"backend", [&](json::Decoder& x, json::Value& f) { x.String(f, r.Backend); }},
            {"config",
             [&](json::Decoder&, const json::Value& f) {
               // Taken over from the parsed document once decoding is done,
               // rather than copied: a configuration can be most of the request.
               taken.config = &f;
               r.Config.emplace();
             }},
            {"query", [&](json::Decoder& x, json::Value& f) { x.String(f, r.Query); }},
            {"ast",
             [&](json::Decoder& x, json::Value& f) {
               if (f.IsNull()) {
                 r.Ast.reset();
                 return;
               }
               if (!r.Ast) r.Ast.emplace();
               ast::DecodeQuery(x, f, *r.Ast);
             }},
            {"scope", [&](json::Decoder& x, const json::Value& f) { DecodeScope(x, f, sink, taken.scopes); }},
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
  requestSink sink(*fields);
  auto parsed = json::ParseFirst(bytes, &sink);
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
  Taken taken;
  if (!parsed->value.IsObject() && !parsed->value.IsNull()) {
    d.Mismatch("object", parsed->value);
  } else {
    // parsed->value is dropped on return, apart from the configuration and
    // scope taken over whole below, so it is given up to the decoder.
    DecodeRequestRecord(d, parsed->value, req, sink, taken);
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
  TakeOver(parsed->value, taken, sink, req.Config, req.Scope);
  if (taken.config != nullptr) req.ConfigFields = std::move(fields);
  return req;
}

}  // namespace

std::variant<Request, Response> decodeRequest(std::string_view bytes) { return decode(bytes, nullptr); }

std::variant<Request, Response> decodeRequest(std::string&& bytes) { return decode(bytes, &bytes); }

namespace {

// Where a response's text goes: handed on in pieces of about `pieceBytes`
// as it fills, so a large response is never held whole, nor copied into a
// buffer twice its size as one string growing by doubling would be.
class pieceOut {
 public:
  pieceOut(const std::function<bool(std::string&&)>& emit, size_t pieceBytes)
      : emit_(emit), piece_(pieceBytes), room_(pieceBytes + pieceBytes / 4) {
    // A typical answer fits: growing to it by doubling from nothing left a
    // trail of eight freed blocks in the heap.
    text_.reserve(4096);
  }
  size_t pieceBytes() const { return piece_; }
  std::string& text() { return text_; }
  // Hands the text on once it is large. False once the reader has gone
  // away, which ends the encoding without failing it.
  bool Spill() {
    if (stopped_) return false;
    if (text_.size() < piece_) {
      // A text on its way to a full piece gets the piece's room at once
      // rather than doubling to twice it, when old and new buffers are
      // both held while it copies.
      if (text_.size() >= kGrowFrom && text_.capacity() < room_) text_.reserve(room_);
      return true;
    }
    large_ = true;
    stopped_ = !emit_(std::move(text_));
    // The next piece is as large: made in the buffer of the last one when
    // the reader left it, else in one of its size, rather than grown to it
    // by doubling, copying it all along the way.
    text_.clear();
    if (!stopped_ && text_.capacity() < room_) text_.reserve(room_);
    return !stopped_;
  }
  bool stopped() const { return stopped_; }
  // Memory freed in the middle of the heap stays resident; once a large
  // part has gone out, its pages are given back before the next is built.
  void PartDone() {
    if (large_) ReturnFreedMemory();
  }
  void Finish() {
    text_.push_back('\n');
    emit_(std::move(text_));
  }

 private:
  static constexpr size_t kGrowFrom = 65536;
  const std::function<bool(std::string&&)>& emit_;
  const size_t piece_;
  const size_t room_;
  std::string text_;
  bool stopped_ = false;
  bool large_ = false;
};

// The members of a response in the order the protocol lays them out, each
// large part released as soon as it is written. Every step returns false
// when the encoding ends there: a value JSON cannot hold (`failed`), or a
// reader that went away.
class responseEncoder {
 public:
  responseEncoder(Response&& r, bool pretty, pieceOut& out) : r_(r), out_(out), w_(out.text(), pretty) {
    w_.DrainAt(out.pieceBytes(), [this] { return out_.Spill(); });
  }

  failure::Status Encode() {
    w_.BeginObject();
    const bool done = head() && query() && tree() && explanation() && scope() && tail();
    if (failed_) return failure::Fail(std::move(*failed_));
    if (!done) return {};
    w_.EndObject();
    out_.Finish();
    return {};
  }

 private:
  void strings(const std::vector<std::string>& v) {
    w_.BeginArray();
    for (const auto& s : v) w_.String(s);
    w_.EndArray();
  }
  void str(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w_.Key(k);
    w_.String(v);
  }
  // A write cut short because the reader went away is not an encoding
  // failure; the spill after it ends the encoding.
  bool write(const json::Value& v) {
    if (auto s = w_.Write(v); !s && !out_.stopped()) failed_ = s.error();
    return !failed_ && out_.Spill();
  }
  // A text written in pieces as they come; pieces after the reader went
  // away are dropped.
  std::function<void(std::string_view)> pieces() {
    return [this](std::string_view piece) {
      if (out_.stopped()) return;
      w_.StringPiece(piece);
      out_.Spill();
    };
  }

  bool head() {
    w_.Key("success");
    w_.Bool(r_.Success);
    w_.Key("protocol");
    w_.String(r_.Protocol);
    str("op", r_.Op);
    if (!r_.Warnings.empty()) {
      w_.Key("warnings");
      strings(r_.Warnings);
    }
    if (r_.Schema) {
      w_.Key("schema");
      if (!write(*r_.Schema)) return false;
      r_.Schema.reset();
    }
    str("backend", r_.Backend);
    return true;
  }

  // The statement, then its arguments and the document.
  bool query() {
    if (r_.Statement) {
      w_.Key("sql");
      w_.BeginString();
      r_.Statement->WriteText(pieces());
      w_.EndString();
    } else {
      str("sql", r_.SQL);
    }
    if (!out_.Spill()) return false;
    if (r_.Statement && r_.Statement->ArgCount() > 0) {
      w_.Key("args");
      w_.BeginArray();
      auto items = [&](const json::Value& array) {
        if (auto s = w_.WriteItems(array); !s && !out_.stopped()) failed_ = s.error();
        return !failed_ && out_.Spill();
      };
      if (!r_.Statement->ForEachArgArray(items)) return false;
      w_.EndArray();
    } else if (!r_.Args.empty()) {
      w_.Key("args");
      w_.BeginArray();
      for (const auto& a : r_.Args) {
        if (!write(a)) return false;
      }
      w_.EndArray();
    }
    r_.Statement.reset();
    std::vector<json::Value>().swap(r_.Args);
    out_.PartDone();
    if (r_.Doc) {
      w_.Key("doc");
      if (!write(*r_.Doc)) return false;
      r_.Doc.reset();
      out_.PartDone();
    }
    return true;
  }

  bool tree() {
    if (!r_.Ast) return true;
    w_.Key("ast");
    if (auto s = ast::WriteJSON(w_, *r_.Ast); !s && !out_.stopped()) failed_ = s.error();
    if (failed_ || !out_.Spill()) return false;
    r_.Ast.reset();
    out_.PartDone();
    return true;
  }

  bool explanation() {
    if (r_.ExplainFrom) {
      w_.Key("explain");
      w_.BeginString();
      explain::Explain(&r_.ExplainFrom->Tree, r_.ExplainFrom->Config.get(), r_.ScopeFilters, pieces());
      w_.EndString();
      r_.ExplainFrom.reset();
    } else {
      str("explain", r_.Explain);
      std::string().swap(r_.Explain);
    }
    return out_.Spill();
  }

  bool scope() {
    if (r_.Scope.empty() && r_.ScopeFilters.empty()) return true;
    w_.Key("scope");
    w_.BeginArray();
    for (const auto& s : r_.Scope) {
      if (!write(s)) return false;
    }
    bool more = true;
    auto s = r_.ScopeFilters.WriteEach(w_, [&] { return more = out_.Spill(); });
    if (!s && !out_.stopped()) failed_ = s.error();
    if (failed_ || !more || out_.stopped()) return false;
    w_.EndArray();
    r_.ScopeFilters = scope::ScopeFilters();
    return true;
  }

  bool tail() {
    str("providerUsed", r_.ProviderUsed);
    if (r_.RepairAttempts != 0) {
      w_.Key("repairAttempts");
      w_.Int(r_.RepairAttempts);
    }
    str("raw", r_.Raw);
    str("version", r_.Version);
    if (!r_.Backends.empty()) {
      w_.Key("backends");
      strings(r_.Backends);
    }
    str("code", r_.Code);
    str("message", r_.Message);
    if (!r_.Details.empty()) {
      w_.Key("details");
      w_.BeginArray();
      for (const Detail& d : r_.Details) {
        w_.BeginObject();
        w_.Key("code");
        w_.String(d.Code);
        str("path", d.Path);
        str("field", d.Field);
        str("message", d.Message);
        if (!d.Suggestions.empty()) {
          w_.Key("suggestions");
          strings(d.Suggestions);
        }
        w_.EndObject();
        if (!out_.Spill()) return false;
      }
      w_.EndArray();
    }
    if (r_.PolicyError) {
      w_.Key("policyError");
      w_.BeginObject();
      w_.Key("field");
      w_.String(r_.PolicyError->Field);
      w_.Key("requireAlsoOneOf");
      strings(r_.PolicyError->RequireAlsoOneOf);
      w_.Key("message");
      w_.String(r_.PolicyError->Message);
      w_.EndObject();
    }
    return true;
  }

  Response& r_;
  pieceOut& out_;
  json::Writer w_;
  std::optional<failure::Error> failed_;
};

}  // namespace

failure::Status streamResponse(Response&& r, bool pretty, const std::function<bool(std::string&&)>& emit,
                               size_t pieceBytes) {
  pieceOut out(emit, pieceBytes);
  return responseEncoder(std::move(r), pretty, out).Encode();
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
