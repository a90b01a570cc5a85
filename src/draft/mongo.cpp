// Drafts from a sample of MongoDB documents in Extended JSON.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "draft/sources.h"
#include "json/reader.h"
#include "text/time.h"

namespace palimbra::draft {

namespace {

using failure::Errorf;
using failure::Fail;

// MongoDB itself refuses documents nested deeper than this.
constexpr int kMaxDocDepth = 100;
// Distinct paths followed; a sample with more is a key-value bag, not a schema.
constexpr size_t kMaxPaths = 2000;

// Returns a pointer into v, so the result lasts as long as v does. Exactly one member is required:
// {"$oid": "a", "x": 1} gives null and is not taken for a wrapper.
const json::Value* onlyMember(const json::Value& v, std::string_view key) {
  if (!v.IsObject() || v.members().size() != 1 || v.members()[0].first != key) return nullptr;
  return &v.members()[0].second;
}

// KindOf tests the first key with this before it tries wrappedNumber, so that {"$numberInt": 5},
// whose payload is not a string, comes out as Other instead of an ordinary sub-document.
bool isNumberWrapper(std::string_view k) {
  return k == "$numberInt" || k == "$numberLong" || k == "$numberDouble" || k == "$numberDecimal";
}

// KindOf looks at just the first key here, because some of these wrappers carry a second member:
// {"$regex": "a", "$options": "i"} is still one value.
bool isOtherWrapper(std::string_view k) {
  static constexpr std::array<std::string_view, 12> kOthers = {
      "$binary", "$uuid",   "$regularExpression", "$regex",    "$options", "$timestamp", "$minKey", "$maxKey",
      "$code",   "$symbol", "$dbPointer",         "$undefined"};
  return std::find(kOthers.begin(), kOthers.end(), k) != kOthers.end();
}

// Reads the string payload of a single-member number wrapper. The two infinities are spelled out
// as Extended JSON writes them; everything else must be consumed by strtod to its last character,
// so "12x" gives nullopt. An empty string needs its own test, because there strtod stops at the
// end of the text without having read a number.
std::optional<double> wrappedNumber(const json::Value& v) {
  if (!v.IsObject() || v.members().size() != 1 || !isNumberWrapper(v.members()[0].first)) return std::nullopt;
  const json::Value& x = v.members()[0].second;
  if (!x.IsString()) return std::nullopt;
  const std::string& s = x.str();
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Accepts three payloads: an RFC 3339 string, a plain number of milliseconds, or a wrapped one
// such as {"$date": {"$numberLong": "1000"}}, which is one second after the epoch.
std::optional<text::Instant> wrappedDate(const json::Value& v) {
  const json::Value* x = onlyMember(v, "$date");
  if (x == nullptr) return std::nullopt;
  if (x->IsString()) return text::ParseRFC3339(x->str());
  std::optional<double> ms = x->IsNumber() ? std::optional<double>(x->AsDouble()) : wrappedNumber(*x);
  // NaN and the infinities must go before the cast below, since converting them to int64_t is
  // undefined. The bound on the magnitude keeps the remaining values well inside the range of
  // int64_t.
  if (!ms || !std::isfinite(*ms) || std::fabs(*ms) > 8.64e15) return std::nullopt;
  return text::Instant(std::chrono::milliseconds(static_cast<int64_t>(*ms)));
}

}  // namespace

// Classifies a value by its JSON kind and, for objects, by the first key. A known wrapper with an
// unusable payload becomes Other, while an unknown key such as {"$foo": 1} stays a Document.
// PlainValue relies on Number and Date being returned for a wrapper just when wrappedNumber or
// wrappedDate has a value.
ValueKind KindOf(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return ValueKind::Null;
    case json::Kind::String:
      return ValueKind::String;
    case json::Kind::Number:
      return ValueKind::Number;
    case json::Kind::Bool:
      return ValueKind::Boolean;
    case json::Kind::Array:
      return ValueKind::Array;
    default:
      break;
  }
  if (v.members().empty()) return ValueKind::Document;
  const std::string& k = v.members()[0].first;
  if (k.empty() || k[0] != '$') return ValueKind::Document;
  if (const json::Value* oid = onlyMember(v, "$oid")) return oid->IsString() ? ValueKind::String : ValueKind::Other;
  if (k == "$date") return wrappedDate(v) ? ValueKind::Date : ValueKind::Other;
  if (isNumberWrapper(k)) return wrappedNumber(v) ? ValueKind::Number : ValueKind::Other;
  if (isOtherWrapper(k)) return ValueKind::Other;
  return ValueKind::Document;
}

// Strips the Extended JSON wrappers recursively: {"$oid": "ab"} becomes "ab" and {"$numberLong":
// "7"} becomes 7. Null and Other both come out as JSON null. The unchecked dereferences below hold
// because KindOf has already seen the same helper succeed.
json::Value PlainValue(const json::Value& v) {
  switch (KindOf(v)) {
    case ValueKind::String:
      return json::Value::String(v.IsString() ? v.str() : v.members()[0].second.str());
    case ValueKind::Number: {
      double d = v.IsNumber() ? v.AsDouble() : *wrappedNumber(v);
      // JSON has no spelling for NaN or infinity, so those become null.
      return std::isfinite(d) ? json::Value::Number(d) : json::Value();
    }
    case ValueKind::Date: {
      // A date outside the years 0000 to 9999 has no RFC 3339 text.
      std::string out;
      if (!text::FormatRFC3339NanoChecked(*wrappedDate(v), out)) return json::Value();
      return json::Value::String(out);
    }
    case ValueKind::Array: {
      json::Value out = json::Value::Array();
      for (const json::Value& x : v.items()) out.Push(PlainValue(x));
      return out;
    }
    case ValueKind::Document: {
      json::Value out = json::Value::Object();
      for (const auto& [k, x] : v.members()) out.Add(k, PlainValue(x));
      return out;
    }
    case ValueKind::Boolean:
      return v;
    default:
      return json::Value();
  }
}

namespace {

// How often a path held each kind, across the sample.
enum Slot : size_t { sString, sNumber, sBoolean, sDate, sDocument, sScalarArray, sDocArray, sOther, sNull, kSlots };
// Must keep the order of Slot, which indexes it. sNull also has to stay the last real slot,
// because majority, mix and decide loop up to it in order to leave nulls out.
constexpr std::array<std::string_view, kSlots> kSlotNames = {
    "string",          "number", "boolean", "date", "sub-document", "array", "array of sub-documents",
    "other BSON type", "null"};

// An Array ends up as sOther here. Both callers deal with arrays on their own, since the slot of
// an array depends on its elements.
Slot slotOf(ValueKind k) {
  switch (k) {
    case ValueKind::String:
      return sString;
    case ValueKind::Number:
      return sNumber;
    case ValueKind::Boolean:
      return sBoolean;
    case ValueKind::Date:
      return sDate;
    case ValueKind::Document:
      return sDocument;
    case ValueKind::Null:
      return sNull;
    default:
      return sOther;
  }
}

// What the sample showed for one dot path. The walker fills it in while reading, and decide turns
// it into a field or a note once all documents are counted. elemMatch is the path of the outermost
// enclosing array of sub-documents, or empty outside one.
struct pathStats {
  std::string path;
  std::string elemMatch;
  std::array<size_t, kSlots> counts{};
  std::array<size_t, kSlots> items{};  // element kinds of scalar arrays
  std::vector<std::string> distinct;   // first EnumMax+1 texts, unless tooMany
  bool tooMany = false;
  bool unfit = false;  // a text that cannot be an enum value
};

class walker {
 public:
  explicit walker(const Options& opt, Builder& notes) : opt_(opt), notes_(notes) {}

  // Counts each member under its dot path and descends into sub-documents. The top document has
  // depth 0, so depths 0 to 99 are walked and an object at depth 100 is left out with one note for
  // the whole sample.
  void Document(const json::Value& doc, const std::string& prefix, const std::string& elemMatch, int depth) {
    if (depth >= kMaxDocDepth) {
      noteOnce("depth", fmt::format("{}: nested deeper than {} levels: left out", prefix, kMaxDocDepth));
      return;
    }
    for (const auto& [key, v] : doc.members()) {
      std::string path = prefix.empty() ? key : prefix + "." + key;
      // Dots are refused because {"a.b": 1} would otherwise share the path a.b with {"a": {"b":
      // 1}}. It also keeps the fixed note keys "depth" and "paths" apart from noted paths, which
      // are empty, start with $ or contain a dot.
      if (key.empty() || key[0] == '$' || key.find('.') != std::string::npos) {
        noteOnce(path, fmt::format("{}: a key that no dot path can name: left out", path));
        continue;
      }
      pathStats* s = stats(path, elemMatch);
      if (s == nullptr) continue;
      ValueKind k = KindOf(v);
      if (k == ValueKind::Array) {
        array(*s, v, path, elemMatch, depth);
        continue;
      }
      // Count before descending: the recursive call may append to paths_ and move its elements,
      // after which s no longer points at this entry.
      s->counts[slotOf(k)]++;
      if (k == ValueKind::Document) {
        Document(v, path, elemMatch, depth + 1);
      } else if (k == ValueKind::String) {
        text(*s, v.IsString() ? v.str() : std::string());
      }
    }
  }

  std::vector<pathStats>& Paths() { return paths_; }

 private:
  void array(pathStats& s, const json::Value& v, const std::string& path, const std::string& elemMatch, int depth) {
    // An array counts as one of sub-documents when at least half of its elements are: 2 of 4
    // qualify, 2 of 5 do not. An empty array goes to the scalar side and adds nothing to items,
    // which decide later reads as "only empty arrays".
    size_t docs = 0;
    for (const json::Value& x : v.items()) docs += KindOf(x) == ValueKind::Document ? 1 : 0;
    if (docs > 0 && docs * 2 >= v.items().size()) {
      // As in Document, s is used before the recursion and not after it, because new paths can
      // reallocate the vector it refers to.
      s.counts[sDocArray]++;
      // Fields of an array's sub-documents are matched element by element;
      // an array inside such an element stays within the outer one.
      const std::string within = elemMatch.empty() ? path : elemMatch;
      for (const json::Value& x : v.items()) {
        if (KindOf(x) == ValueKind::Document) Document(x, path, within, depth + 1);
      }
      return;
    }
    s.counts[sScalarArray]++;
    for (const json::Value& x : v.items()) {
      ValueKind k = KindOf(x);
      s.items[k == ValueKind::Array ? sOther : slotOf(k)]++;
    }
  }

  // Collects distinct texts as enum candidates. With EnumMax 3 the fourth distinct text sets
  // tooMany and drops the list, and later texts return at once. unfit stays set after the first
  // text that does not fit.
  void text(pathStats& s, const std::string& t) {
    if (opt_.NoValues || s.tooMany) return;
    if (!EnumValueFits(t)) s.unfit = true;
    if (std::find(s.distinct.begin(), s.distinct.end(), t) != s.distinct.end()) return;
    if (s.distinct.size() >= static_cast<size_t>(opt_.EnumMax)) {
      s.tooMany = true;
      s.distinct.clear();
      return;
    }
    s.distinct.push_back(t);
  }

  // Finds or creates the entry for a path. The pointer is good until the next insertion, which is
  // why index_ holds positions and not pointers. At the limit known paths go on being counted,
  // while a new one gives null and its caller skips the value with everything below it.
  pathStats* stats(const std::string& path, const std::string& elemMatch) {
    auto it = index_.find(path);
    if (it != index_.end()) return &paths_[it->second];
    if (paths_.size() >= kMaxPaths) {
      noteOnce("paths", fmt::format("more than {} distinct paths in the sample: the rest are left out", kMaxPaths));
      return nullptr;
    }
    index_.emplace(path, paths_.size());
    paths_.push_back(pathStats{path, elemMatch, {}, {}, {}, false, false});
    return &paths_.back();
  }

  void noteOnce(const std::string& key, std::string text) {
    if (noted_.emplace(key, true).second) notes_.Note(std::move(text));
  }

  const Options& opt_;
  Builder& notes_;
  std::vector<pathStats> paths_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, bool> noted_;
};

// Nulls do not vote, and the strict comparison gives a tie to the earlier slot: 3 strings against
// 3 numbers is a string. sNull as the result means that nothing but nulls, or nothing at all, was
// counted.
Slot majority(const std::array<size_t, kSlots>& counts) {
  Slot best = sNull;
  size_t most = 0;
  for (size_t i = 0; i < sNull; ++i) {
    if (counts[i] > most) {
      most = counts[i];
      best = static_cast<Slot>(i);
    }
  }
  return best;
}

// Lists the kinds with the most frequent first, as in "5 number, 2 string". The stable sort leaves
// equal counts in slot order, which agrees with how majority settles ties.
std::string mix(const std::array<size_t, kSlots>& counts) {
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t i = 0; i < sNull; ++i) {
    if (counts[i] > 0) order.emplace_back(counts[i], i);
  }
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::string out;
  for (const auto& [n, i] : order) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", GroupDigits(n), kSlotNames[i]);
  }
  return out;
}

// An empty result means that no field type fits; decide tests for it when it looks at the elements
// of an array.
std::string_view fieldType(Slot s) {
  switch (s) {
    case sString:
      return ast::kString;
    case sNumber:
      return ast::kNumber;
    case sBoolean:
      return ast::kBoolean;
    case sDate:
      return ast::kDate;
    default:
      return {};
  }
}

// Turns one path's counts into a field, or into a note saying why it is left out. The checks run
// from kind to name to type, so a path without a usable kind is dropped before its name is
// examined.
void decide(pathStats& s, const Options& opt, Builder& b) {
  const Slot top = majority(s.counts);
  if (top == sNull) {
    b.Note(fmt::format("{}: only null in the sample: left out", s.path));
    return;
  }
  if (top == sDocument || top == sDocArray) return;  // its own paths are the fields
  size_t kinds = 0;
  for (size_t i = 0; i < sNull; ++i) kinds += s.counts[i] > 0 ? 1 : 0;
  if (top == sOther) {
    b.Note(fmt::format("{}: binary or another BSON type: left out: no field type fits", s.path));
    return;
  }
  if (kinds > 1) b.Note(fmt::format("{}: mixed types ({}): {}", s.path, mix(s.counts), kSlotNames[top]));

  FieldName name = SanitiseName(s.path);
  if (name.Fit == NameFit::Unusable) {
    b.Note(fmt::format("{}: a name that no field name can hold (spaces, non-ASCII): left out", s.path));
    return;
  }
  DraftField f;
  f.Name = name.Name;
  if (name.Fit == NameFit::Mapped) {
    f.Mapping.emplace(config::Word(config::BackendName::Mongo), s.path);
    b.Note(fmt::format("{}: named {}, mapped to its path", s.path, f.Name));
  }
  f.ElemMatch = s.elemMatch;
  f.Indexed = s.path == "_id";
  if (top == sScalarArray) {
    f.Type = ast::kArray;
    const Slot item = majority(s.items);
    if (item == sNull) {
      b.Note(fmt::format("{}: only empty arrays in the sample: array of strings assumed", s.path));
    } else if (fieldType(item).empty()) {
      b.Note(fmt::format("{}: arrays of {}: left out: no field type fits", s.path, kSlotNames[item]));
      return;
    } else if (item != sString) {
      f.ItemType = fieldType(item);
    }
  } else {
    f.Type = fieldType(top);
  }
  // An enum needs strings alone, apart from nulls, and at least one repeated text: 3 distinct
  // texts in 3 values stay a string, 3 in 4 become an enum.
  if (top == sString && kinds == 1 && !opt.NoValues && !s.tooMany && !s.unfit && !s.distinct.empty() &&
      s.distinct.size() < s.counts[sString]) {
    f.Type = ast::kEnum;
    f.Values = s.distinct;
    std::sort(f.Values.begin(), f.Values.end());
    b.Note(fmt::format("{}: {} distinct values in {} values sampled: enum", s.path, f.Values.size(),
                       GroupDigits(s.counts[sString])));
  }
  b.Add(std::move(f), s.path);
}

}  // namespace

// Works in two passes. The walker first counts kinds and texts over the whole sample, because a
// majority is known only at the end; then decide runs once for each path, in the order the paths
// were first seen. Both passes report through the same Builder. One bad line fails the whole
// draft.
failure::Result<Draft> DraftMongo(std::string_view sample, std::string_view label, std::string_view collection,
                                  const Options& opt) {
  Draft d;
  d.Backend = config::BackendName::Mongo;
  d.Source = std::string(collection);
  d.Entity = opt.Entity.empty() ? d.Source : opt.Entity;
  Builder b(d);
  walker w(opt, b);
  size_t line = 0, docs = 0;
  while (!sample.empty()) {
    // Blank lines are counted before they are skipped, so the number in an error matches the line
    // in the file.
    ++line;
    size_t nl = sample.find('\n');
    std::string_view text = sample.substr(0, nl);
    sample.remove_prefix(nl == std::string_view::npos ? sample.size() : nl + 1);
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto v = json::Parse(text);
    if (!v) return Fail(Errorf("{} line {}: not a JSON document: {}", label, line, v.error().message()));
    // A line holding just a wrapper, such as {"$oid": "ab"}, is a JSON object but not a Document,
    // and is refused here along with arrays and scalars.
    if (KindOf(*v) != ValueKind::Document) {
      return Fail(Errorf("{} line {}: a document must be a JSON object, one per line", label, line));
    }
    w.Document(*v, "", "", 0);
    ++docs;
  }
  if (docs == 0) return Fail(Errorf("{}: no documents: the sample must hold one JSON document per line", label));
  for (pathStats& s : w.Paths()) decide(s, opt, b);
  return d;
}

}  // namespace palimbra::draft
