#include "cli/envelope.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "json/reader.h"
#include "json/value.h"
#include "text/quote.h"

namespace palimbra::cli {

namespace {

constexpr std::string_view kShape = R"(expected {"id": <string or integer>, "request": {...}})";

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && json::IsSpace(s[i])) ++i;
  return i;
}

// The JSON kind of a value token, as the one-shot reader's messages name it.
std::string_view kindOf(std::string_view token) {
  switch (token.empty() ? '\0' : token[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// An integer literal that a signed 64-bit integer holds: no fraction, no
// exponent. Clients that count their ids keep them exact this way.
bool isInteger(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  if (i == t.size()) return false;
  if (t[i] == '0' && t.size() > i + 1) return false;
  uint64_t n = 0;
  const uint64_t limit = t[0] == '-' ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    unsigned d = static_cast<unsigned>(t[i] - '0');
    if (n > (limit - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

// A string id must be one the strict reader takes back (no lone surrogate
// escape), so that every answer line reads as JSON everywhere.
bool usableId(std::string_view token) {
  if (!token.starts_with('"')) return isInteger(token);
  return token.find('\\') == std::string_view::npos || json::Parse(token).has_value();
}

// ASCII only: the two keys are ASCII, and a key that only a Unicode folding
// would match is better refused than guessed at.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The envelope's own keys match as the request's keys do: without regard to
// letter case, an exact match preferred, the last repeat winning.
struct Pick {
  std::string_view value;
  int rank = 0;  // 0 absent, 1 matched folded, 2 matched exactly

  bool Offer(std::string_view key, std::string_view want, std::string_view v) {
    int r = key == want ? 2 : foldEqual(key, want) ? 1 : 0;
    if (r == 0) return false;
    if (r >= rank) {
      value = v;
      rank = r;
    }
    return true;
  }
};

Envelope failed(std::string_view id, std::string message) {
  Envelope e;
  e.Id = id;
  e.Error = std::move(message);
  return e;
}

// The reader's own description of the first grammar problem of the line.
Envelope notJSON(std::string_view line, std::string_view id) {
  auto skipped = json::SkipValue(line);
  std::string why = skipped ? std::string("malformed envelope") : skipped.error().message();
  return failed(id, "request envelope is not valid JSON: " + why);
}

}  // namespace

Envelope readEnvelope(std::string_view line) {
  size_t i = skipSpace(line, 0);
  if (i == line.size()) {
    return failed({}, fmt::format("empty line: expected one request envelope per line, {}", kShape));
  }
  if (line[i] != '{') {
    auto n = json::SkipValue(line.substr(i));
    if (!n) return notJSON(line, {});
    return failed(
        {}, fmt::format("request envelope must be a JSON object, got {}; {}", kindOf(line.substr(i, *n)), kShape));
  }
  Pick id, request;
  std::string_view unknown;
  bool hasUnknown = false;
  i = skipSpace(line, i + 1);
  bool empty = i < line.size() && line[i] == '}';
  if (empty) ++i;
  while (!empty) {
    std::string_view idSoFar = id.rank > 0 && usableId(id.value) ? id.value : std::string_view();
    if (i >= line.size() || line[i] != '"') return notJSON(line, idSoFar);
    auto k = json::SkipValue(line.substr(i));
    if (!k) return notJSON(line, idSoFar);
    std::string_view keyToken = line.substr(i, *k);
    std::string key;
    if (keyToken.find('\\') == std::string_view::npos) {
      key = std::string(keyToken.substr(1, keyToken.size() - 2));
    } else if (auto decoded = json::Parse(keyToken); decoded && decoded->IsString()) {
      key = decoded->str();
    } else {
      // An escape the strict reader refuses (a lone surrogate): no key of ours.
      key = std::string(keyToken);
    }
    i = skipSpace(line, i + *k);
    if (i >= line.size() || line[i] != ':') return notJSON(line, idSoFar);
    i = skipSpace(line, i + 1);
    auto v = json::SkipValue(line.substr(i));
    if (!v) return notJSON(line, idSoFar);
    std::string_view value = line.substr(i, *v);
    i = skipSpace(line, i + *v);
    if (!id.Offer(key, "id", value) && !request.Offer(key, "request", value) && !hasUnknown) {
      unknown = keyToken;
      hasUnknown = true;
    }
    if (i < line.size() && line[i] == ',') {
      i = skipSpace(line, i + 1);
      continue;
    }
    if (i < line.size() && line[i] == '}') {
      ++i;
      break;
    }
    return notJSON(line, id.rank > 0 && usableId(id.value) ? id.value : std::string_view());
  }
  if (id.rank == 0) return failed({}, fmt::format("request envelope has no \"id\"; {}", kShape));
  if (id.value.starts_with('"') && !usableId(id.value)) {
    return failed({},
                  "request envelope \"id\" holds an unpaired UTF-16 surrogate escape; send the id as valid "
                  "UTF-8 text");
  }
  if (!usableId(id.value)) {
    return failed({}, fmt::format("request envelope \"id\" must be a string or an integer that a signed 64-bit "
                                  "integer holds, got {}",
                                  kindOf(id.value)));
  }
  if (skipSpace(line, i) != line.size()) {
    return failed(id.value,
                  "request envelope carries trailing content after the JSON object; send exactly one "
                  "envelope per line");
  }
  if (hasUnknown) {
    return failed(id.value,
                  fmt::format("request envelope has unknown key {} (expected \"id\" and \"request\")", unknown));
  }
  if (request.rank == 0) return failed(id.value, fmt::format("request envelope has no \"request\"; {}", kShape));
  Envelope e;
  e.Id = id.value;
  e.Request = request.value;
  return e;
}

observe::Attr envelopeIdAttr(std::string_view id) {
  if (id.starts_with('"')) {
    if (auto v = json::Parse(id); v && v->IsString()) return observe::Str("envelope_id", v->str());
  }
  return observe::Attr{"envelope_id", json::Value::NumberLiteral(std::string(id))};
}

std::string responseEnvelope(std::string_view id, int exit, std::string_view response) {
  std::string out;
  out.reserve(response.size() + id.size() + 32);
  out += "{\"id\":";
  out += id.empty() ? std::string_view("null") : id;
  out += ",\"exit\":";
  out += static_cast<char>('0' + exit);
  out += ",\"response\":";
  out += response;
  out += "}\n";
  return out;
}

std::string rejectedEnvelope(std::string_view id, std::string message) {
  auto text = encodeResponse(errorResponse("", outcome::Code::InvalidRequest, std::move(message)), false);
  // An error response holds only texts; encoding it cannot fail.
  std::string body =
      text ? std::move(*text)
           : R"({"success":false,"protocol":"1.2","code":"INTERNAL","message":"response could not be encoded"})";
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return responseEnvelope(id, 2, body);
}

std::string lineTooLongMessage() {
  return fmt::format(
      "request envelope exceeds the {} byte line limit (a request of up to {} bytes and {} bytes "
      "around it)",
      kMaxLineBytes, kMaxRequestBytes, kEnvelopeOverhead);
}

}  // namespace palimbra::cli
