/*
 * Turns a Draft into configuration text and holds the helpers that make names, descriptions and
 * values fit for it. Render builds the document through ConfigDoc and fieldDoc, encodes it, and
 * loads the text once as a configuration before returning it. The text helpers keep no state;
 * Builder::Add appends to the Draft it refers to and keeps field names unique there, noting each
 * field it turns away.
 */
#include "draft/draft.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/load.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace palimbra::draft {

namespace {

using failure::Errorf;
using failure::Fail;

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

json::Value strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::Array();
  for (const std::string& s : list) out.Push(json::Value::String(s));
  return out;
}

json::Value stringMap(const std::map<std::string, std::string>& m) {
  json::Value out = json::Value::Map();
  for (const auto& [k, v] : m) out.Add(k, json::Value::String(v));
  return out;
}

// A member is written only when it is set, so an empty one is left out of the document. Searchable
// and Sortable have three states: unset is omitted, while an explicit false is written.
json::Value fieldDoc(const DraftField& f) {
  json::Value o = json::Value::Object();
  o.Add("name", json::Value::String(f.Name));
  o.Add("type", json::Value::String(f.Type));
  if (!f.ItemType.empty()) o.Add("itemType", json::Value::String(f.ItemType));
  if (!f.Values.empty()) o.Add("values", strings(f.Values));
  if (!f.Operators.empty()) o.Add("operators", strings(f.Operators));
  if (!f.Description.empty()) o.Add("description", json::Value::String(f.Description));
  if (!f.Mapping.empty()) o.Add("mapping", stringMap(f.Mapping));
  if (!f.ElemMatch.empty()) o.Add("elemMatch", json::Value::String(f.ElemMatch));
  if (f.CaseInsensitive) o.Add("caseInsensitive", json::Value::Bool(true));
  if (!f.KeywordMapping.empty()) o.Add("keywordMapping", stringMap(f.KeywordMapping));
  if (!f.NestedPath.empty()) o.Add("nestedPath", json::Value::String(f.NestedPath));
  if (f.Searchable) o.Add("searchable", json::Value::Bool(*f.Searchable));
  if (f.Sortable) o.Add("sortable", json::Value::Bool(*f.Sortable));
  if (f.Indexed) o.Add("indexed", json::Value::Bool(true));
  return o;
}

}  // namespace

json::Value ConfigDoc(const Draft& d) {
  json::Value doc = json::Value::Object();
  doc.Add("entity", json::Value::String(d.Entity));
  json::Value block = json::Value::Object();
  switch (d.Backend) {
    case config::BackendName::SQL:
    case config::BackendName::MySQL:
      block.Add("table", json::Value::String(d.Source));
      if (d.QuoteIdentifiers) block.Add("quoteIdentifiers", json::Value::Bool(true));
      break;
    case config::BackendName::Mongo:
      block.Add("collection", json::Value::String(d.Source));
      break;
    case config::BackendName::Elasticsearch:
    case config::BackendName::OpenSearch:
      block.Add("index", json::Value::String(d.Source));
      break;
  }
  json::Value backends = json::Value::Object();
  backends.Add(std::string(config::Word(d.Backend)), std::move(block));
  doc.Add("backends", std::move(backends));
  json::Value fields = json::Value::Array();
  for (const DraftField& f : d.Fields) fields.Push(fieldDoc(f));
  doc.Add("fields", std::move(fields));
  json::Value defaults = json::Value::Object();
  defaults.Add("limit", json::Value::Int(kDefaultLimit));
  defaults.Add("maxLimit", json::Value::Int(kDefaultMaxLimit));
  doc.Add("defaults", std::move(defaults));
  return doc;
}

failure::Result<std::string> Render(const Draft& d) {
  if (d.Fields.empty()) {
    return Fail(Errorf("no column or path of the source fits a field type, so there is nothing to draft"));
  }
  auto text = json::Encode(ConfigDoc(d), true, json::Escaping::Plain);
  if (!text) return Fail(text.error());
  // The parsed configuration is dropped; loading serves only as a check, so a draft that fails
  // comes back as an error and not as text.
  if (auto cfg = config::ParseConfig(*text); !cfg) {
    return Fail(Errorf("the draft does not load as a configuration ({}); please report this", cfg.error().message()));
  }
  text->push_back('\n');
  return text;
}

// `limit` applies to the output, whose size can differ from the input's. With a limit of 4, "ab"
// followed by an ill-formed byte gives "ab", since 2 + 3 is over. Cutting stops at the first
// character that does not fit, even if a later one would.
std::string CutDescription(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  while (!s.empty()) {
    text::DecodedRune r = text::DecodeRune(s);
    // An ill-formed byte would be written as U+FFFD (three bytes), so it is
    // counted as such to stay within the limit.
    const size_t width = r.rune == text::kRuneError && r.width == 1 ? 3 : r.width;
    if (out.size() + width > limit) break;
    // A width of 1 tells an ill-formed byte from a U+FFFD really present in the text, which takes
    // three bytes and is copied as it stands.
    if (r.rune == text::kRuneError && r.width == 1) {
      text::AppendRune(out, text::kRuneError);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

// Works segment by segment between dots: "user-id.2fa" becomes "user_id._2fa" and is Mapped. Fit
// only moves from Valid to Mapped, and an unusable segment rejects the whole path. Different paths
// can give one name, as "a-b" and "a_b" do; Builder::Add settles that.
FieldName SanitiseName(std::string_view path) {
  FieldName out;
  out.Fit = NameFit::Valid;
  if (path.empty()) return {NameFit::Unusable, ""};
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty segments cover a leading, trailing or doubled dot.
    if (seg.empty() || seg.front() == '$') return {NameFit::Unusable, ""};
    std::string clean;
    if (isDigit(seg.front())) {
      clean.push_back('_');
      out.Fit = NameFit::Mapped;
    }
    for (char c : seg) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7f) return {NameFit::Unusable, ""};
      if (isWordByte(c)) {
        clean.push_back(c);
      } else {
        clean.push_back('_');
        out.Fit = NameFit::Mapped;
      }
    }
    if (!out.Name.empty() || start > 0) out.Name.push_back('.');
    out.Name += clean;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string GroupDigits(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: for 12000 that is at index
    // 2, with three left. The i > 0 test keeps 123 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

bool EnumValueFits(std::string_view v) {
  if (v.empty() || v.size() > kMaxEnumValueBytes) return false;
  // A value with a NUL or an ill-formed byte could not be written back as
  // the same text.
  while (!v.empty()) {
    text::DecodedRune r = text::DecodeRune(v);
    if (r.rune == 0 || (r.rune == text::kRuneError && r.width == 1)) return false;
    v.remove_prefix(r.width);
  }
  return true;
}

bool Builder::Add(DraftField f, std::string_view physical) {
  // The first field to claim a name keeps it. The later one is noted under its physical name, as
  // its field name would not tell the two apart.
  for (const DraftField& g : d_.Fields) {
    if (g.Name == f.Name) {
      d_.Notes.push_back(fmt::format("{}: left out: its field name {} is already taken by another", physical, f.Name));
      return false;
    }
  }
  d_.Fields.push_back(std::move(f));
  return true;
}

}  // namespace palimbra::draft
