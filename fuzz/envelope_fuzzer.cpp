// Any bytes as one line of the service mode's input: the envelope reader
// decides every line, and agrees with the strict JSON reader about lines that
// are plainly envelopes. Answers are one line of JSON each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "cli/envelope.h"
#include "json/reader.h"

namespace {

using palimbra::fuzz::Check;

bool usableIdDoc(const palimbra::json::Value& id, std::string_view token) {
  if (id.IsString()) return true;
  if (!id.IsNumber()) return false;
  // Integers only, within 64 bits: no fraction, no exponent, at most 19 digits.
  std::string_view t = token.starts_with('-') ? token.substr(1) : token;
  if (t.empty() || t.size() > 19 || (t[0] == '0' && t.size() > 1)) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return t.size() < 19 || t <= (token.starts_with('-') ? "9223372036854775808" : "9223372036854775807");
}

void checkAnswer(const std::string& answer, std::string_view input) {
  Check(answer.ends_with("\n") && answer.find('\n') == answer.size() - 1, "an answer is not one line", input);
  auto doc = palimbra::json::Parse(answer);
  Check(doc.has_value() && doc->IsObject(), "an answer is not a JSON object", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The reader hands over lines without their newline.
  if (line.find('\n') != std::string_view::npos) return 0;
  cli::Envelope e = cli::readEnvelope(line);
  if (!e.Id.empty()) {
    Check(e.Id.data() >= line.data() && e.Id.data() + e.Id.size() <= line.data() + line.size(), "id outside the line");
    auto id = json::Parse(e.Id);
    Check(id.has_value() && usableIdDoc(*id, e.Id), "an echoed id is no string or 64-bit integer", line);
  }
  if (!e.Error.empty()) {
    Check(e.Request.empty(), "a refused line names a request", line);
    checkAnswer(cli::rejectedEnvelope(e.Id, e.Error), line);
  } else {
    Check(!e.Id.empty(), "an accepted envelope without an id", line);
    Check(e.Request.data() >= line.data() && e.Request.data() + e.Request.size() <= line.data() + line.size(),
          "request outside the line");
    auto n = json::SkipValue(e.Request);
    Check(n.has_value() && *n == e.Request.size(), "the request is not one whole JSON value", line);
    checkAnswer(cli::responseEnvelope(e.Id, 1, R"({"success":false,"protocol":"1.2"})"), line);
  }
  // A line the strict reader reads as exactly {"id": <usable>, "request": ...}
  // is an envelope, with that id.
  auto doc = json::Parse(line);
  if (!doc || !doc->IsObject() || doc->members().size() != 2) return 0;
  const json::Value* id = doc->Find("id");
  if (id == nullptr || doc->Find("request") == nullptr) return 0;
  if (doc->members()[0].first != "id" && doc->members()[1].first != "id") return 0;
  if (doc->members()[0].first != "request" && doc->members()[1].first != "request") return 0;
  std::string idText = id->IsString() ? std::string() : id->literal();
  if (!usableIdDoc(*id, idText)) return 0;
  Check(e.Error.empty(), "a plain envelope was refused", line);
  auto echoed = json::Parse(e.Id);
  Check(echoed.has_value() && *echoed == *id, "the echoed id differs from the line's", line);
  return 0;
}
