/*
 * Turns the text of a model reply into a query tree. ParseAST cuts the first JSON object out of
 * the text, parses it, looks for a decline, and only then decodes the object as a query. A query
 * that asks for nothing is refused, and the defaults are filled in last.
 */
#include "planner/parse.h"

#include "failure/identities.h"
#include "json/decode.h"
#include "json/reader.h"
#include "text/space.h"

namespace palimbra::planner {

namespace {

// Copies the pieces between matches into a new string in one pass, so text that a removal joins
// together is not searched again. `what` must not be empty, or `from` would never advance.
void removeAll(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, from)) {
    out.append(s, from, at - from);
    from = at + what.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// The decline object: {"unsupported": "<reason>"}. Anything else about the
// key (absent, not text, blank) means the reply is not a decline.
std::string declineReason(const json::Value& obj) {
  if (!obj.IsObject()) return "";
  std::string reason;
  json::Decoder d(false);
  d.Record(obj, "unsupportedReply",
           {{"unsupported", [&](json::Decoder& x, const json::Value& v) { x.String(v, reason); }}});
  if (!d.ok()) return "";
  return std::string(text::TrimSpace(reason));
}

}  // namespace

std::string ExtractJSONObject(std::string_view input) {
  std::string s(text::TrimSpace(input));
  if (s.find("```") != std::string::npos) {
    // The tagged fences go first: removing the bare ones first would leave the word "json" behind
    // in the text.
    removeAll(s, "```json");
    removeAll(s, "```JSON");
    removeAll(s, "```");
    s = std::string(text::TrimSpace(s));
  }
  size_t start = s.find('{');
  if (start == std::string::npos) return "";
  bool escaped = false;
  bool inString = false;
  int64_t depth = 0;
  // For `ok {"a":{"b":"}"}} end` the depth rises to 2, the quoted brace is skipped, the next one
  // lowers the depth to 1, and the last returns `{"a":{"b":"}"}}`. The scan starts on an opening
  // brace, so the depth is at least 1 at every closing one.
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && inString) {
      escaped = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (inString) {
      continue;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return s.substr(start, i - start + 1);
      --depth;
    }
  }
  // The object was never closed, as in a reply that was cut short.
  return "";
}

bool IsStructurallyEmpty(const ast::Query& q) {
  return q.Filter == nullptr && q.Select.empty() && q.Sort.empty() && !q.Limit && !q.Offset;
}

failure::Result<ast::Query> ParseAST(std::string_view raw, const config::Config* cfg) {
  std::string obj = ExtractJSONObject(raw);
  if (obj.empty()) return failure::Fail(failure::Error("no JSON object found in model output"));

  auto doc = json::Parse(obj);
  if (doc) {
    // Checked before decoding, because a decline has none of the parts of a query and would
    // otherwise fail as a bad or empty one. Planner::Plan tells the two apart by the error's
    // payload.
    if (std::string reason = declineReason(*doc); !reason.empty()) {
      return failure::Fail(failure::MakeUnsupported(std::move(reason)));
    }
  }
  ast::Query q;
  if (!doc) {
    // The parse error is kept as the cause, and its message is repeated in the text.
    return failure::Fail(failure::Wrap("model output was not a valid AST: " + doc.error().message(), doc.error()));
  }
  json::Decoder d(false);
  if (!doc->IsObject()) {
    d.Mismatch("object", *doc);
  } else {
    ast::DecodeQuery(d, *doc, q);
  }
  if (!d.ok()) {
    const failure::Error& e = *d.error();
    return failure::Fail(failure::Wrap("model output was not a valid AST: " + e.message(), e));
  }
  if (IsStructurallyEmpty(q)) {
    return failure::Fail(failure::Error(
        "model returned an empty query (no filter, select, sort or paging); answer the question with an AST or "
        "decline with {\"unsupported\":\"<reason>\"}"));
  }
  if (q.Version.empty()) q.Version = ast::supportedASTVersion;
  // An entity named by the reply is kept, even when it differs from the configured one.
  if (q.Entity.empty() && cfg != nullptr) q.Entity = cfg->Entity;
  return q;
}

}  // namespace palimbra::planner
