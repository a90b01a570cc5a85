#include "scope/scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ast/ident.h"
#include "config/accessors.h"
#include "failure/identities.h"
#include "scope/internal.h"
#include "text/quote.h"
#include "text/space.h"
#include "text/utf8.h"
#include "validate/values.h"

namespace palimbra::scope {

namespace {

using failure::Error;
using failure::Fail;
using failure::Result;

// The type names shown for values that cannot be scope values. A request
// only carries JSON, so JSON's own words are the names a caller recognises.
constexpr std::string_view kTimestampType = "timestamp";

Error scopeError(std::string detail) {
  return failure::Wrap(fmt::format("{}: {}", failure::ErrInvalidScope.text, detail), Error(failure::ErrInvalidScope));
}

// Keys and values are the caller's texts; a huge one is cut with its length.
std::string Q(std::string_view s) { return text::QuoteClipped(s); }

bool blankString(std::string_view s) { return text::IsBlank(s); }

// Each text double-quoted, joined with ", ".
std::string quoteList(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    text::AppendQuoted(out, items[i]);
  }
  return out;
}

// How a member's value is held (the tag of its item in Members::run_).
enum memberForm : uint8_t {
  kMemberNull,
  kMemberFalse,
  kMemberTrue,
  kMemberNumber,    // the literal as read
  kMemberDouble,    // a number built in code: its eight bytes
  kMemberString,    // a text shorter than json::Value::kShareFrom
  kMemberDateText,  // a timestamp's RFC 3339 text
  kMemberHeld,      // the index of the value in held_
};

// How a filter is held: its key's tag says the operator and whether it is
// declared, its value's tag the value's kind and form.
enum filterKey : uint8_t { kKeyEquals, kKeyEqualsDeclared, kKeyContains, kKeyContainsDeclared, kKeyRecord };
enum filterForm : uint8_t {
  kFormString,
  kFormDate,
  kFormEnum,
  kFormNumber,  // a number's literal, read as the double it stands for
  kFormDouble,
  kFormFalse,
  kFormTrue,
  kFormRecord,  // the index of the filter's record in records_
};

// A record's index or a double, carried in a run as its raw bytes.
template <class T>
std::string_view bytesOf(T v, char (&buf)[sizeof(T)]) {
  std::memcpy(buf, &v, sizeof v);
  return {buf, sizeof buf};
}
template <class T>
T fromBytes(std::string_view bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}
std::string_view indexBytes(uint32_t i, char (&buf)[4]) { return bytesOf(i, buf); }
uint32_t indexOf(std::string_view bytes) { return fromBytes<uint32_t>(bytes); }
std::string_view doubleBytes(double d, char (&buf)[8]) { return bytesOf(d, buf); }
double doubleOf(std::string_view bytes) { return fromBytes<double>(bytes); }
// The double a number's literal stands for, as json::Value reads it.
double literalNumber(std::string_view literal) {
  json::ItemView v;
  v.kind = json::Kind::Number;
  v.text = literal;
  return v.Number();
}

const ast::OperatorText& operatorText(bool contains) {
  static const ast::OperatorText kEquals(ast::Operator::Equals);
  static const ast::OperatorText kContains(ast::Operator::Contains);
  return contains ? kContains : kEquals;
}

const ast::ValueKindText& kindText(ast::ValueKind k) {
  static const ast::ValueKindText kKinds[] = {
      ast::ValueKindText(ast::ValueKind::String),      ast::ValueKindText(ast::ValueKind::Number),
      ast::ValueKindText(ast::ValueKind::Boolean),     ast::ValueKindText(ast::ValueKind::Enum),
      ast::ValueKindText(ast::ValueKind::Array),       ast::ValueKindText(ast::ValueKind::Date),
      ast::ValueKindText(ast::ValueKind::RelativeDate)};
  return kKinds[static_cast<size_t>(k)];
}

// The field's value type; for an array field the type of its elements.
std::string_view scopeElemType(const config::Field& f) { return validate::ScalarTypeOf(f); }

bool isArrayField(const config::Field* f) { return f != nullptr && f->Type == ast::kArray; }

}  // namespace

// ----------------------------------------------------------------- filters

ScopeFilters::ScopeFilters(std::initializer_list<ScopeFilter> filters) {
  for (const ScopeFilter& f : filters) Add(ScopeFilter(f));
}

ScopeFilters::ScopeFilters(std::vector<ScopeFilter> filters) {
  for (ScopeFilter& f : filters) Add(std::move(f));
}

void ScopeFilters::Add(ScopeFilter&& f) {
  ++count_;
  // Held compactly only when reading it back gives the same record: one of
  // the two scalar operators by its own word, and a short scalar in the
  // generic form normalisation makes (a double without literal).
  const auto op = f.Operator.Known();
  const bool scalarOp = (op == ast::Operator::Equals || op == ast::Operator::Contains) &&
                        f.Operator.Text() == ast::Word(*op) && f.Value.Unit.empty() && f.Value.Amount == 0;
  const auto kind = f.Value.Kind.Known();
  std::optional<filterForm> form;
  if (scalarOp && kind && f.Value.V && f.Value.V->SinkList() == 0) {
    const json::Value& v = *f.Value.V;
    switch (*kind) {
      case ast::ValueKind::String:
      case ast::ValueKind::Date:
      case ast::ValueKind::Enum:
        if (v.IsString() && v.str().size() < json::Value::kShareFrom) {
          form = *kind == ast::ValueKind::String ? kFormString : *kind == ast::ValueKind::Date ? kFormDate : kFormEnum;
        }
        break;
      case ast::ValueKind::Number:
        if (v.IsNumber() && !v.IsInt() && v.literal().empty()) form = kFormDouble;
        break;
      case ast::ValueKind::Boolean:
        if (v.IsBool()) form = v.AsBool() ? kFormTrue : kFormFalse;
        break;
      default:
        break;
    }
  }
  if (!form) {
    run_.Append(kKeyRecord, {});
    char buf[4];
    run_.Append(kFormRecord, indexBytes(static_cast<uint32_t>(records_.size()), buf));
    records_.push_back(std::move(f));
    return;
  }
  const bool contains = op == ast::Operator::Contains;
  run_.Append(static_cast<uint8_t>((contains ? kKeyContains : kKeyEquals) | (f.Declared ? 1 : 0)), f.Field);
  const json::Value& v = *f.Value.V;
  if (*form == kFormDouble) {
    char buf[8];
    run_.Append(kFormDouble, doubleBytes(v.AsDouble(), buf));
  } else if (*form == kFormTrue || *form == kFormFalse) {
    run_.Append(*form, {});
  } else {
    run_.Append(*form, v.str());
  }
}

ScopeFilters::iterator::iterator(const ScopeFilters* of, size_t index) : of_(of), index_(index) { read(); }

ScopeFilters::iterator& ScopeFilters::iterator::operator++() {
  ++index_;
  read();
  return *this;
}

namespace {

// Reads a filter held as its bytes into `f`, which is rewritten in place,
// and only where it differs from the filter before: filters are read by the
// ten thousand, several times.
void readInto(const mem::PackedRun::Item& key, const mem::PackedRun::Item& value, ScopeFilter& f) {
  f.Field.assign(key.bytes);
  const bool contains = key.tag >= kKeyContains;
  if (f.Operator.Known() != (contains ? ast::Operator::Contains : ast::Operator::Equals)) {
    f.Operator = operatorText(contains);
  }
  f.Declared = (key.tag & 1) != 0;
  ast::ValueKind kind = ast::ValueKind::Boolean;
  if (value.tag == kFormString) kind = ast::ValueKind::String;
  if (value.tag == kFormDate) kind = ast::ValueKind::Date;
  if (value.tag == kFormEnum) kind = ast::ValueKind::Enum;
  if (value.tag == kFormNumber || value.tag == kFormDouble) kind = ast::ValueKind::Number;
  if (f.Value.Kind.Known() != kind) f.Value.Kind = kindText(kind);
  if (!f.Value.V) f.Value.V.emplace();
  json::Value& v = *f.Value.V;
  switch (value.tag) {
    case kFormString:
    case kFormDate:
    case kFormEnum:
      v.AssignString(value.bytes);
      break;
    case kFormNumber:
      v = json::Value::Number(literalNumber(value.bytes));
      break;
    case kFormDouble:
      v = json::Value::Number(doubleOf(value.bytes));
      break;
    default:
      v = json::Value::Bool(value.tag == kFormTrue);
      break;
  }
}

}  // namespace

void ScopeFilters::iterator::read() {
  record_ = nullptr;
  if (of_ == nullptr || index_ >= of_->count_) return;
  const mem::PackedRun::Item key = of_->run_.Read(at_);
  const mem::PackedRun::Item value = of_->run_.Read(at_);
  if (key.tag == kKeyRecord) {
    record_ = &of_->records_[indexOf(value.bytes)];
    return;
  }
  readInto(key, value, scratch_);
}

void ScopeFilters::ForEachField(const std::function<void(std::string_view field, bool declared)>& f) const {
  size_t at = 0;
  for (size_t i = 0; i < count_; ++i) {
    const mem::PackedRun::Item key = run_.Read(at);
    const mem::PackedRun::Item value = run_.Read(at);
    if (key.tag == kKeyRecord) {
      const ScopeFilter& r = records_[indexOf(value.bytes)];
      f(r.Field, r.Declared);
    } else {
      f(key.bytes, (key.tag & 1) != 0);
    }
  }
}

failure::Status ScopeFilters::WriteEach(json::Writer& w, const std::function<bool()>& next) const {
  using namespace std::string_view_literals;
  ScopeFilter scratch;
  size_t at = 0;
  for (size_t i = 0; i < count_; ++i) {
    const mem::PackedRun::Item key = run_.Read(at);
    const mem::PackedRun::Item value = run_.Read(at);
    if (key.tag == kKeyRecord) {
      if (auto s = WriteJSON(w, records_[indexOf(value.bytes)]); !s) return s;
    } else if (!w.pretty() && value.tag != kFormDouble &&
               (value.tag != kFormNumber ||
                json::ItemView{.kind = json::Kind::Number, .text = value.bytes}.PlainInteger())) {
      // The document WriteJSON writes, in its compact form: a whole number's
      // literal is the text its value is written as.
      std::string& out = w.RawValue();
      out += R"({"field":)"sv;
      json::AppendString(out, key.bytes, w.escaping());
      out += key.tag >= kKeyContains ? R"(,"operator":"contains","value":{"kind":")"sv
                                     : R"(,"operator":"equals","value":{"kind":")"sv;
      switch (value.tag) {
        case kFormString:
          out += ast::kString;
          break;
        case kFormDate:
          out += ast::kDate;
          break;
        case kFormEnum:
          out += ast::kEnum;
          break;
        case kFormNumber:
          out += ast::kNumber;
          break;
        default:
          out += ast::kBoolean;
          break;
      }
      out += R"(","v":)"sv;
      switch (value.tag) {
        case kFormNumber:
          out += value.bytes;
          break;
        case kFormFalse:
          out += "false"sv;
          break;
        case kFormTrue:
          out += "true"sv;
          break;
        default:
          json::AppendString(out, value.bytes, w.escaping());
          break;
      }
      out += (key.tag & 1) != 0 ? R"(},"declared":true})"sv : R"(},"declared":false})"sv;
    } else {
      readInto(key, value, scratch);
      if (auto s = WriteJSON(w, scratch); !s) return s;
    }
    if (!next()) return {};
  }
  return {};
}

ScopeFilter ScopeFilters::At(size_t i) const {
  iterator it = begin();
  for (size_t k = 0; k < i && it != end(); ++k) ++it;
  return *it;
}

// ----------------------------------------------------------------- members

void Members::Add(std::string_view key, json::Value&& value) {
  ++count_;
  run_.Append(0, key);
  switch (value.kind()) {
    case json::Kind::Null:
      return run_.Append(kMemberNull, {});
    case json::Kind::Bool:
      return run_.Append(value.AsBool() ? kMemberTrue : kMemberFalse, {});
    case json::Kind::Number:
      if (!value.IsInt() && !value.literal().empty()) return run_.Append(kMemberNumber, value.literal());
      {
        char buf[8];
        return run_.Append(kMemberDouble, doubleBytes(value.AsDouble(), buf));
      }
    case json::Kind::String:
      if (value.str().size() < json::Value::kShareFrom) return run_.Append(kMemberString, value.str());
      break;
    default:
      break;
  }
  char buf[4];
  run_.Append(kMemberHeld, indexBytes(static_cast<uint32_t>(held_.size()), buf));
  held_.push_back(std::move(value));
}

void Members::Add(std::string_view key, text::Instant t) {
  ++count_;
  run_.Append(0, key);
  run_.Append(kMemberDateText, text::FormatRFC3339(t));
}

void Members::Append(Members&& more) {
  if (empty()) {
    *this = std::move(more);
    return;
  }
  size_t at = 0;
  for (size_t i = 0; i < more.count_; ++i) {
    const mem::PackedRun::Item key = more.run_.Read(at);
    const mem::PackedRun::Item value = more.run_.Read(at);
    run_.Append(key.tag, key.bytes);
    if (value.tag == kMemberHeld) {
      char buf[4];
      run_.Append(kMemberHeld, indexBytes(static_cast<uint32_t>(held_.size()), buf));
      held_.push_back(std::move(more.held_[indexOf(value.bytes)]));
    } else {
      run_.Append(value.tag, value.bytes);
    }
    ++count_;
  }
  more = Members();
}

std::vector<std::string> Members::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(count_);
  size_t at = 0;
  for (size_t i = 0; i < count_; ++i) {
    keys.emplace_back(run_.Read(at).bytes);
    run_.Read(at);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

json::Value Members::ToJSON() const {
  json::Value out = json::Value::Map();
  size_t at = 0;
  for (size_t i = 0; i < count_; ++i) {
    const mem::PackedRun::Item key = run_.Read(at);
    const mem::PackedRun::Item value = run_.Read(at);
    json::Value v;
    switch (value.tag) {
      case kMemberNull:
        break;
      case kMemberFalse:
      case kMemberTrue:
        v = json::Value::Bool(value.tag == kMemberTrue);
        break;
      case kMemberNumber:
        v = json::Value::Number(literalNumber(value.bytes));
        break;
      case kMemberDouble:
        v = json::Value::Number(doubleOf(value.bytes));
        break;
      case kMemberString:
      case kMemberDateText:
        v = json::Value::String(std::string(value.bytes));
        break;
      default:
        v = held_[indexOf(value.bytes)];
        break;
    }
    out.Add(std::string(key.bytes), std::move(v));
  }
  return out;
}

// ----------------------------------------------------------- normalisation

// Turns the members of one scope into its filters, the members given up.
class filterBuilder {
 public:
  filterBuilder(Members& scope, const config::Config& cfg) : in_(scope), cfg_(cfg) {}

  Result<ScopeFilters> Run() {
    order();
    if (auto s = checkRequired(); !s) return Fail(s.error());
    if (count() == 0) return ScopeFilters();
    // Keys are distinct as given, so two can name one field only when one of
    // them has space around it; only then are the trimmed keys compared.
    bool anyTrimmed = false;
    each([&](size_t, const mem::PackedRun::Item& key, const mem::PackedRun::Item&) {
      anyTrimmed = text::TrimSpace(key.bytes).size() != key.bytes.size();
      return !anyTrimmed;
    });
    if (anyTrimmed) findSameNames();
    // Filters of short scalars are their members' bytes again: room for
    // them all at once, not grown to by doubling.
    out_.run_.reserve(in_.run_.bytes());
    std::optional<Error> failed;
    each([&](size_t pos, const mem::PackedRun::Item& key, const mem::PackedRun::Item& value) {
      const std::string_view t = text::TrimSpace(key.bytes);
      if (t.empty()) {
        failed = scopeError("a scope key is empty; every key must name a field");
        return false;
      }
      if (!ast::ValidIdentPath(t)) {
        failed =
            scopeError(fmt::format("key {} is not a valid field name; a scope key must be one or more dot-separated "
                                   "identifiers (letters, digits and underscores, not starting with a digit)",
                                   Q(key.bytes)));
        return false;
      }
      if (!sameName_.empty() && sameName_[pos] != 0) {
        failed = scopeError(fmt::format("keys {} and {} both name field {}; remove one", Q(given_[sameName_[pos] - 1]),
                                        Q(key.bytes), Q(t)));
        return false;
      }
      if (auto s = filterFor(t, value); !s) {
        failed = std::move(s.error());
        return false;
      }
      return true;
    });
    if (failed) return Fail(std::move(*failed));
    return std::move(out_);
  }

 private:
  using Item = mem::PackedRun::Item;

  size_t count() const { return sorted_ ? in_.count_ : order_.size(); }

  // The members in ascending byte order of their keys, a repeated key by
  // its last value: as read when the keys already come so (the usual
  // case, which then costs nothing), else the offsets of their keys,
  // sorted (stably, so the last repeat stays last) and cut to the last of
  // each repeat.
  void order() {
    sorted_ = true;
    std::string_view prev;
    each([&](size_t pos, const Item& key, const Item&) {
      if (pos > 0 && !(prev < key.bytes)) sorted_ = false;
      prev = key.bytes;
      return sorted_;
    });
    if (sorted_) return;
    order_.reserve(in_.count_);
    size_t at = 0;
    for (size_t i = 0; i < in_.count_; ++i) {
      order_.push_back(at);
      in_.run_.Read(at);
      in_.run_.Read(at);
    }
    auto keyAt = [&](size_t at) { return in_.run_.Read(at).bytes; };
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return keyAt(a) < keyAt(b); });
    size_t kept = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i + 1 < order_.size() && keyAt(order_[i + 1]) == keyAt(order_[i])) continue;
      order_[kept++] = order_[i];
    }
    order_.resize(kept);
    order_.shrink_to_fit();
  }

  // Calls f(position, key, value) for each member in key order until it
  // returns false.
  template <class F>
  void each(F&& f) const {
    if (sorted_) {
      size_t at = 0;
      for (size_t i = 0; i < in_.count_; ++i) {
        const Item key = in_.run_.Read(at);
        const Item value = in_.run_.Read(at);
        if (!f(i, key, value)) return;
      }
      return;
    }
    for (size_t i = 0; i < order_.size(); ++i) {
      size_t at = order_[i];
      const Item key = in_.run_.Read(at);
      const Item value = in_.run_.Read(at);
      if (!f(i, key, value)) return;
    }
  }

  failure::Status checkRequired() const {
    const config::ScopeKeys req = config::RequiredScopeKeys(cfg_.Policy);
    if (!req.Required) return {};
    if (!req.Keys.empty()) {
      // Found by a search among the required keys, sorted, so that many
      // keys on either side stay cheap.
      std::vector<size_t> byName(req.Keys.size());
      for (size_t i = 0; i < byName.size(); ++i) byName[i] = i;
      std::sort(byName.begin(), byName.end(), [&](size_t a, size_t b) { return req.Keys[a] < req.Keys[b]; });
      std::vector<bool> found(req.Keys.size());
      each([&](size_t, const Item& key, const Item&) {
        const std::string_view t = text::TrimSpace(key.bytes);
        if (t.empty()) return true;
        auto it = std::lower_bound(byName.begin(), byName.end(), t,
                                   [&](size_t k, std::string_view name) { return req.Keys[k] < name; });
        for (; it != byName.end() && req.Keys[*it] == t; ++it) found[*it] = true;
        return true;
      });
      std::vector<std::string_view> missing;
      for (size_t i = 0; i < req.Keys.size(); ++i) {
        if (!found[i]) missing.push_back(req.Keys[i]);
      }
      if (!missing.empty()) {
        return Fail(
            scopeError(fmt::format("this config requires scope key(s) {}, which the scope did not provide; pass a "
                                   "value for each",
                                   quoteList(missing))));
      }
      return {};
    }
    bool provided = false;
    each([&](size_t, const Item& key, const Item&) {
      provided = !text::TrimSpace(key.bytes).empty();
      return !provided;
    });
    if (!provided) {
      return Fail(
          scopeError("this config requires a scope, but none was passed; pass the caller's tenant/user "
                     "predicate as the scope argument"));
    }
    return {};
  }

  // For each member whose trimmed key an earlier one (in key order) trims
  // to as well, the first such key as given.
  void findSameNames() {
    std::vector<std::pair<std::string_view, size_t>> names;
    names.reserve(count());
    given_.reserve(count());
    each([&](size_t pos, const Item& key, const Item&) {
      names.emplace_back(text::TrimSpace(key.bytes), pos);
      given_.push_back(key.bytes);
      return true;
    });
    std::sort(names.begin(), names.end());
    sameName_.assign(count(), 0);
    for (size_t i = 1, first = 0; i < names.size(); ++i) {
      if (names[i].first != names[first].first) {
        first = i;
        continue;
      }
      sameName_[names[i].second] = names[first].second + 1;
    }
  }

  failure::Status filterFor(std::string_view name, const Item& value) {
    const config::Field* f = config::FieldByName(cfg_, name);
    switch (value.tag) {
      case kMemberNull:
        return Fail(scopeError(fmt::format(
            "field {} has a nil value; omit the key to skip the filter, or pass an explicit value", Q(name))));
      case kMemberFalse:
      case kMemberTrue:
        return scalar(name, ast::ValueKind::Boolean, value, f);
      case kMemberNumber:
      case kMemberDouble: {
        const double d = value.tag == kMemberNumber ? literalNumber(value.bytes) : doubleOf(value.bytes);
        // A literal beyond the double range reads as an infinity, which no
        // back end can compare against and JSON cannot carry back out.
        if (!std::isfinite(d)) return notFinite(name);
        return scalar(name, ast::ValueKind::Number, value, f);
      }
      case kMemberString:
        if (blankString(value.bytes)) return blank(name);
        return scalar(name, coerceKind(ast::ValueKind::String, f), value, f);
      case kMemberDateText:
        return scalar(name, ast::ValueKind::Date, value, f);
      default:
        break;
    }
    json::Value& v = in_.held_[indexOf(value.bytes)];
    if (v.IsArray()) return list(name, std::move(v), f);
    if (v.IsString()) {
      if (blankString(v.str())) return blank(name);
      ast::Value out;
      out.Kind = kindText(coerceKind(ast::ValueKind::String, f));
      out.V = std::move(v);  // a long text, shared with every copy
      return record(name, isArrayField(f) ? ast::Operator::Contains : ast::Operator::Equals, std::move(out), f);
    }
    return Fail(scopeError(
        fmt::format("field {} has unsupported value type {}; use a string, number, bool, {}, or a slice of those",
                    Q(name), json::KindName(v.kind()), kTimestampType)));
  }

  static failure::Status notFinite(std::string_view name) {
    return Fail(scopeError(
        fmt::format("field {} has a number outside the range of a 64-bit float; pass a finite number", Q(name))));
  }
  static failure::Status blank(std::string_view name) {
    return Fail(
        scopeError(fmt::format("field {} has an empty value; a scope value must not be blank (omit the key to skip the "
                               "filter, or pass a real value)",
                               Q(name))));
  }

  // A text value on a date or enum field is meant as that field's kind.
  static ast::ValueKind coerceKind(ast::ValueKind kind, const config::Field* f) {
    if (f == nullptr || kind != ast::ValueKind::String) return kind;
    const std::string_view t = scopeElemType(*f);
    if (t == ast::kDate) return ast::ValueKind::Date;
    if (t == ast::kEnum) return ast::ValueKind::Enum;
    return kind;
  }

  // A scalar member's filter. One under a key that names no configured
  // field needs no check and no record: its key and bytes go to the
  // filters as they are.
  failure::Status scalar(std::string_view name, ast::ValueKind kind, const Item& value, const config::Field* f) {
    if (f == nullptr) {
      ScopeFilters& out = out_;
      ++out.count_;
      out.run_.Append(kKeyEquals, name);
      switch (value.tag) {
        case kMemberFalse:
          out.run_.Append(kFormFalse, {});
          break;
        case kMemberTrue:
          out.run_.Append(kFormTrue, {});
          break;
        case kMemberNumber:
          out.run_.Append(kFormNumber, value.bytes);
          break;
        case kMemberDouble:
          out.run_.Append(kFormDouble, value.bytes);
          break;
        default:
          out.run_.Append(kind == ast::ValueKind::Date ? kFormDate : kFormString, value.bytes);
          break;
      }
      return {};
    }
    ast::Value v;
    v.Kind = kindText(kind);
    switch (value.tag) {
      case kMemberFalse:
      case kMemberTrue:
        v.V = json::Value::Bool(value.tag == kMemberTrue);
        break;
      case kMemberNumber:
        v.V = json::Value::Number(literalNumber(value.bytes));
        break;
      case kMemberDouble:
        v.V = json::Value::Number(doubleOf(value.bytes));
        break;
      default:
        v.V = json::Value::String(std::string(value.bytes));
        break;
    }
    return record(name, isArrayField(f) ? ast::Operator::Contains : ast::Operator::Equals, std::move(v), f);
  }

  // A list member's filter. The list is checked element by element and then
  // kept as it is: each element is already the value a filter binds.
  failure::Status list(std::string_view name, json::Value&& list, const config::Field* f) {
    const size_t n = list.size();
    if (n == 0) {
      return Fail(scopeError(
          fmt::format("field {} has an empty list; a list must hold at least one value (omit the key to skip "
                      "the filter)",
                      Q(name))));
    }
    // A declared key's list is held to maxListLength by the value check. A key
    // that names no configured field is not checked, so without a bound its
    // list would be converted, bound and written out whatever its length; it
    // gets the larger of a positive maxListLength and kMaxUndeclaredList, but
    // never more than any list may hold whatever the policy says.
    if (f == nullptr) {
      const int64_t policy = config::EffectiveMaxListLength(cfg_.Policy);
      const size_t limit = std::min(std::max<size_t>(kMaxUndeclaredList, policy > 0 ? static_cast<size_t>(policy) : 0),
                                    static_cast<size_t>(validate::kMaxListItems));
      if (n > limit) {
        return Fail(
            scopeError(fmt::format("field {} has {} values, above the limit of {} for a key that names no "
                                   "configured field",
                                   Q(name), n, limit)));
      }
    }
    json::ItemCursor items(list);
    json::ItemView item;
    for (size_t i = 0; items.NextView(item); ++i) {
      switch (item.kind) {
        case json::Kind::Bool:
          break;
        case json::Kind::Number:
          if (!std::isfinite(item.Number())) {
            return Fail(scopeError(
                fmt::format("field {} element {} is a number outside the range of a 64-bit float; pass a finite "
                            "number",
                            Q(name), i)));
          }
          break;
        case json::Kind::String:
          if (blankString(item.text)) {
            return Fail(scopeError(
                fmt::format("field {} element {} is empty; a scope value must not be blank (remove the element, or "
                            "pass a real value)",
                            Q(name), i)));
          }
          break;
        default:
          return Fail(
              scopeError(fmt::format("field {} element {} has unsupported value type {}; list elements must be "
                                     "strings, numbers, bools, or {}s",
                                     Q(name), i, json::KindName(item.kind), kTimestampType)));
      }
    }
    ast::Value v;
    v.Kind = kindText(ast::ValueKind::Array);
    v.V = std::move(list);
    return record(name, isArrayField(f) ? ast::Operator::ContainsAny : ast::Operator::In, std::move(v), f);
  }

  failure::Status record(std::string_view name, ast::Operator op, ast::Value&& value, const config::Field* f) {
    ScopeFilter sf;
    sf.Field = std::string(name);
    sf.Operator = op;
    sf.Value = std::move(value);
    sf.Declared = f != nullptr;
    if (f != nullptr) {
      if (std::optional<std::string> problems = checkScopeAgainstConfig(cfg_, *f, scopeElemType(*f), sf); problems) {
        return Fail(scopeError(std::move(*problems)));
      }
    }
    out_.Add(std::move(sf));
    return {};
  }

  Members& in_;
  const config::Config& cfg_;
  bool sorted_ = true;
  std::vector<size_t> order_;  // unless sorted_: the members' key offsets, in key order
  // See findSameNames; both empty when no key has space around it.
  std::vector<size_t> sameName_;  // 1 + the position of the first key of the same name, or 0
  std::vector<std::string_view> given_;
  ScopeFilters out_;
};

namespace {

// A list built in code: its timestamps become their texts, which is what a
// list filter binds for them.
json::Value listOf(const std::vector<ScopeElem>& elems) {
  json::Value list = json::Value::Array();
  for (const ScopeElem& e : elems) {
    if (const auto* t = std::get_if<text::Instant>(&e)) {
      list.Push(json::Value::String(text::FormatRFC3339(*t)));
    } else {
      list.Push(std::get<json::Value>(e));
    }
  }
  return list;
}

}  // namespace

Result<ScopeFilters> Normalize(Members&& scope, const config::Config& cfg) {
  Members given = std::move(scope);
  return filterBuilder(given, cfg).Run();
}

Result<ScopeFilters> Normalize(const json::Value& scope, const config::Config& cfg) {
  if (!scope.IsNull() && !scope.IsObject()) {
    return Fail(scopeError(fmt::format("the scope must be an object that maps field names to values, got {}",
                                       json::KindName(scope.kind()))));
  }
  Members m;
  for (const json::Member& member : scope.members()) m.Add(member.first, member.second);
  return Normalize(std::move(m), cfg);
}

Result<ScopeFilters> Normalize(const Scope& scope, const config::Config& cfg) {
  Members m;
  for (const auto& [k, v] : scope) {
    if (const auto* t = std::get_if<text::Instant>(&v)) {
      m.Add(k, *t);
    } else if (const auto* list = std::get_if<std::vector<ScopeElem>>(&v)) {
      m.Add(k, listOf(*list));
    } else {
      m.Add(k, std::get<json::Value>(v));
    }
  }
  return Normalize(std::move(m), cfg);
}

ast::Query Apply(const ast::Query& query, const ScopeFilters& filters) {
  if (filters.empty()) return query;
  std::vector<ast::ConditionPtr> nodes;
  nodes.reserve(filters.size() + 1);
  for (const ScopeFilter& f : filters) {
    auto n = std::make_shared<ast::Condition>();
    n->Type = std::string(ast::kComparison);
    n->Field = f.Field;
    n->Operator = f.Operator;
    n->Value = f.Value;
    n->Scoped = true;
    nodes.push_back(std::move(n));
  }
  if (const ast::ConditionPtr& filter = query.Filter; filter != nullptr) {
    if (filter->Type == ast::kLogical && filter->Op == ast::kAnd && !filter->Children.empty()) {
      nodes.insert(nodes.end(), filter->Children.begin(), filter->Children.end());
    } else {
      nodes.push_back(filter);
    }
  }
  ast::Query out = query;
  if (nodes.size() == 1) {
    out.Filter = std::move(nodes.front());
  } else {
    auto and_node = std::make_shared<ast::Condition>();
    and_node->Type = std::string(ast::kLogical);
    and_node->Op = std::string(ast::kAnd);
    and_node->Children = std::move(nodes);
    out.Filter = std::move(and_node);
  }
  return out;
}

std::vector<std::string> Keys(const ScopeFilters& filters) {
  std::vector<std::string> keys;
  keys.reserve(filters.size());
  filters.ForEachField([&](std::string_view field, bool) { keys.emplace_back(field); });
  return keys;
}

failure::Status WriteJSON(json::Writer& w, const ScopeFilter& f) {
  w.BeginObject();
  w.Key("field");
  w.String(f.Field);
  w.Key("operator");
  w.String(f.Operator.Text());
  w.Key("value");
  if (auto s = ast::WriteJSON(w, f.Value); !s) return s;
  w.Key("declared");
  w.Bool(f.Declared);
  w.EndObject();
  return {};
}

json::Value ToJSON(const ScopeFilter& f) {
  json::Value o = json::Value::Object();
  o.Add("field", json::Value::String(f.Field));
  o.Add("operator", json::Value::String(f.Operator.Text()));
  o.Add("value", ast::ToJSON(f.Value));
  o.Add("declared", json::Value::Bool(f.Declared));
  return o;
}

}  // namespace palimbra::scope
