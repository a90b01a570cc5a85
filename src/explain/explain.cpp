#include "explain/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/accessors.h"
#include "explain/describe.h"
#include "text/casefold.h"
#include "text/number.h"
#include "text/quote.h"

namespace palimbra::explain {

namespace {

using ast::Condition;
using ast::ConditionPtr;

// The text being made: kept whole, or handed to a sink in pieces of about
// kPiece bytes as they fill, so a long explanation (a tree of large lists,
// a scope of many keys) is never held whole.
class Text {
 public:
  static constexpr size_t kPiece = 16384;
  explicit Text(const std::function<void(std::string_view)>* sink = nullptr) : sink_(sink) {}
  Text& operator+=(std::string_view s) {
    buf_ += s;
    return filled();
  }
  Text& operator+=(char c) {
    buf_ += c;
    return filled();
  }
  // The text so far, for functions that append to a string; call filled()
  // after them.
  std::string& raw() { return buf_; }
  Text& filled() {
    if (sink_ != nullptr && buf_.size() >= kPiece) {
      (*sink_)(buf_);
      buf_.clear();
    }
    return *this;
  }
  // The whole text, or the rest handed to the sink.
  std::string finish() {
    if (sink_ == nullptr) return std::move(buf_);
    if (!buf_.empty()) (*sink_)(buf_);
    buf_.clear();
    return {};
  }
  bool streaming() const { return sink_ != nullptr; }

 private:
  const std::function<void(std::string_view)>* sink_;
  std::string buf_;
};

// An unknown word is shown as it is: explanation never fails.
std::string_view operatorPhrase(const ast::OperatorText& op) {
  if (auto known = op.Known()) return ast::Info(*known).Phrase;
  return op.Text();
}

std::string pluralizeUnit(std::string_view unit, uint64_t n) {
  if (!ast::IsRelativeUnit(unit)) return fmt::format("<invalid unit {}>", text::Quote(unit));
  std::string out(unit);
  if (n != 1) out += 's';
  return out;
}

// Numbers as the reader should see them. A negative zero is bound and
// written as 0 by every back end, so "at least -0" would describe a
// different query from the one that runs.
void appendNumber(Text& out, double v) {
  text::AppendG(out.raw(), v == 0 ? 0.0 : v);
  out.filled();
}

// The plain form of a payload: text without quotes, numbers and booleans
// as written. Lists and maps inside a list are not spelled out; a list
// element that is itself a structure is something validation never lets
// through, and a placeholder keeps the rendering flat and bounded.
void appendPlainScalar(Text& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      out += v.str();
      break;
    case json::Kind::Number:
      appendNumber(out, v.AsDouble());
      break;
    case json::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case json::Kind::Null:
      out += "null";
      break;
    case json::Kind::Array:
      out += "(list)";
      break;
    case json::Kind::Object:
      out += "(object)";
      break;
  }
}

// An item as a cursor sees it: a packed one from its bytes. A whole number
// of up to six digits reads as its literal in the plain form.
void appendPlainItem(Text& out, const json::ItemView& item) {
  if (item.value != nullptr) return appendPlainScalar(out, *item.value);
  switch (item.kind) {
    case json::Kind::String:
      out += item.text;
      break;
    case json::Kind::Number:
      if (item.PlainInteger() && item.text.size() - (item.text[0] == '-' ? 1 : 0) <= 6) {
        out += item.text;
      } else {
        appendNumber(out, item.Number());
      }
      break;
    case json::Kind::Bool:
      out += item.boolean ? "true" : "false";
      break;
    default:
      out += "null";
      break;
  }
}

// Reads the list through a cursor, so a packed list is not unpacked to be
// described. The whole numbers of a list of plain integers that read as
// their literal go out a block at a time; the cursor stops at any other,
// which is then described on its own.
void appendPlainList(Text& out, const json::Value& list) {
  out += '[';
  json::ItemCursor items(list);
  json::ItemView item;
  const size_t until = out.streaming() ? Text::kPiece : SIZE_MAX;
  for (;;) {
    while (items.AppendIntegers(out.raw(), ", ", until, 6) > 0) out.filled();
    if (!items.NextView(item)) break;
    if (items.index() > 1) out.raw() += ", ";
    appendPlainItem(out, item);
  }
  out += ']';
}

void appendScalar(Text& out, const ast::Value& v) {
  const json::Value* p = v.V ? &*v.V : nullptr;
  const auto kind = v.Kind.Known();
  if (kind == ast::ValueKind::Number) {
    appendNumber(out, p != nullptr && p->IsNumber() ? p->AsDouble() : 0.0);
  } else if (kind == ast::ValueKind::String || kind == ast::ValueKind::Date || kind == ast::ValueKind::Enum) {
    if (p != nullptr && p->IsString()) {
      text::AppendQuoted(out.raw(), p->str());
      out.filled();
    } else {
      out += "\"\"";
    }
  } else if (kind == ast::ValueKind::Boolean) {
    out += p != nullptr && p->IsBool() && p->AsBool() ? "true" : "false";
  } else if (kind == ast::ValueKind::RelativeDate) {
    out += DescribeRelative(v.Unit, v.Amount);
  } else if (p == nullptr) {
    out += "(no value)";
  } else if (p->IsArray()) {
    appendPlainList(out, *p);
  } else {
    appendPlainScalar(out, *p);
  }
}

void appendValue(Text& out, const ast::OperatorText& op, const ast::Value* v) {
  if (v == nullptr) {
    out += "(no value)";
    return;
  }
  if (v->Kind.Known() != ast::ValueKind::Array) {
    appendScalar(out, *v);
    return;
  }
  static const json::Value kNone = json::Value::Array();
  const json::Value& list = v->V && v->V->IsArray() ? *v->V : kNone;
  if (op == ast::Operator::Between && list.size() == 2) {
    json::ItemCursor items(list);
    appendPlainScalar(out, *items.Next());
    out += " and ";
    appendPlainScalar(out, *items.Next());
    return;
  }
  appendPlainList(out, list);
}

std::string_view fieldLabel(std::string_view field, const config::Config* cfg) {
  if (cfg != nullptr) {
    const config::Field* f = config::FieldByName(*cfg, field);
    if (f != nullptr && !f->Extra->DisplayName.empty()) return f->Extra->DisplayName;
  }
  return field;
}

// `cfg` null shows the field as written: for no configuration, and for a
// scope key that names no configured field.
void appendComparison(Text& out, std::string_view field, const ast::OperatorText& op, const ast::Value* value,
                      const config::Config* cfg) {
  out += fieldLabel(field, cfg);
  out += ' ';
  out += operatorPhrase(op);
  if (const auto known = op.Known(); known && ast::IsNullOperator(*known)) return;
  out += ' ';
  appendValue(out, op, value);
}

std::string_view logicalSeparator(std::string_view op) {
  if (op == ast::kOr) return " OR ";
  if (op == ast::kAnd) return " AND ";
  if (op == ast::kNot) return ", ";
  return " ? ";
}

bool isBareNot(const Condition& n) { return n.Op == ast::kNot && n.Children.size() == 1; }

// Renders a filter tree. Trees may nest thousands of levels deep, so the walk
// keeps its own stack of open logical nodes instead of recursing.
void appendCondition(Text& out, const Condition* root, const config::Config* cfg) {
  struct Frame {
    const Condition* node;
    size_t next;
  };
  std::vector<Frame> open;
  // Writes a leaf, or the opening of a logical node and pushes it.
  auto enter = [&](const Condition* n) {
    if (n == nullptr) {
      out += "(nil)";
    } else if (n->Type == ast::kLogical) {
      if (isBareNot(*n)) {
        out += "NOT ";
      } else if (n->Op == ast::kNot) {
        out += "NOT (";
      } else {
        out += '(';
      }
      open.push_back({n, 0});
    } else if (n->Type == ast::kComparison) {
      appendComparison(out, n->Field, n->Operator, n->Value ? &*n->Value : nullptr, cfg);
    } else {
      out += "(unknown condition ";
      text::AppendQuoted(out.raw(), n->Type);
      out += ')';
    }
  };
  enter(root);
  while (!open.empty()) {
    const Condition* n = open.back().node;
    const size_t i = open.back().next;
    if (i == n->Children.size()) {
      if (!isBareNot(*n)) out += ')';
      open.pop_back();
      continue;
    }
    open.back().next = i + 1;
    if (i > 0) out += logicalSeparator(n->Op);
    enter(n->Children[i].get());
  }
}

bool isScoped(const ConditionPtr& c) { return c != nullptr && c->Scoped; }

// A generous bound on the length of the text. Reserving it up front writes a
// long explanation (a tree of large lists) into one buffer instead of copying
// it at every doubling, when old and new buffers are both held; the part of
// the reserve that stays unused is never touched, so it costs no memory.
size_t lengthHint(const ast::Query& q, const scope::ScopeFilters& filters) {
  auto valueHint = [](const json::Value& v) {
    size_t n = 24;
    if (v.IsString()) n += v.str().size();
    if (v.IsArray()) {
      v.ForEachItem([&](const json::Value& item) {
        n += 24 + (item.IsString() ? item.str().size() : 0);
        return true;
      });
    }
    return n;
  };
  size_t n = 256 + q.Entity.size();
  for (std::string_view s : q.Select) n += s.size() + 2;
  for (const ast::SortSpec& s : q.Sort) n += s.Field.size() + 24;
  for (const scope::ScopeFilter& f : filters) n += f.Field.size() + 64 + (f.Value.V ? valueHint(*f.Value.V) : 0);
  std::vector<const Condition*> todo;
  if (q.Filter) todo.push_back(q.Filter.get());
  while (!todo.empty()) {
    const Condition* c = todo.back();
    todo.pop_back();
    n += c->Field.size() + 64;
    if (c->Value && c->Value->V) n += valueHint(*c->Value->V);
    for (const ConditionPtr& k : c->Children) {
      if (k) todo.push_back(k.get());
    }
  }
  return n + n / 2;
}

// One comparison that scope application added to a tree, from a node
// marked Scoped.
struct ScopeItem {
  std::string_view field;
  const ast::OperatorText* op;
  const ast::Value* value;
};

// The top level of the filter the explanation describes, as scope::Apply
// builds it: with filters, one AND over their comparisons and the caller's
// filter, whose own AND (when it has children) is dissolved into it. The
// scope's comparisons are described apart, so the caller's filter reads as
// they wrote it; a scope of many keys never becomes tree nodes here, nor a
// list of them: the filters are read where they are held.
struct Top {
  const scope::ScopeFilters* filters = nullptr;  // the scope's comparisons that come from the filters (the first ones)
  std::vector<ScopeItem> scope;                  // those that come from Scoped nodes, after them
  ConditionPtr rest;
  // The caller's nodes among the children of that AND, for the
  // same-element notes.
  std::vector<ConditionPtr> callers;
  bool joined = false;  // the scope's filters (and the caller's filter) are one AND
  bool anyScope() const { return (filters != nullptr && !filters->empty()) || !scope.empty(); }
};

ScopeItem itemOf(const Condition& c) { return {c.Field, &c.Operator, c.Value ? &*c.Value : nullptr}; }

Top splitTop(const ConditionPtr& filter, const scope::ScopeFilters& filters) {
  Top t;
  std::vector<ConditionPtr> others;
  if (!filters.empty()) {
    t.filters = &filters;
    // One filter alone is the root itself, not an AND, but a group of one
    // has no same-element note to make either.
    t.joined = true;
    if (filter != nullptr) {
      if (filter->Type == ast::kLogical && filter->Op == ast::kAnd && !filter->Children.empty()) {
        t.callers = filter->Children;
      } else {
        t.callers.push_back(filter);
      }
    }
    for (const ConditionPtr& c : t.callers) {
      if (isScoped(c)) {
        t.scope.push_back(itemOf(*c));
      } else {
        others.push_back(c);
      }
    }
  } else {
    if (filter == nullptr) return t;
    if (filter->Scoped) {
      t.scope.push_back(itemOf(*filter));
      return t;
    }
    if (filter->Type != ast::kLogical || filter->Op != ast::kAnd ||
        std::none_of(filter->Children.begin(), filter->Children.end(), isScoped)) {
      t.rest = filter;
      return t;
    }
    for (const ConditionPtr& c : filter->Children) {
      if (isScoped(c)) {
        t.scope.push_back(itemOf(*c));
      } else {
        others.push_back(c);
      }
    }
  }
  if (others.size() == 1) {
    t.rest = others.front();
  } else if (others.size() > 1) {
    auto and_node = std::make_shared<Condition>();
    and_node->Type = std::string(ast::kLogical);
    and_node->Op = std::string(ast::kAnd);
    and_node->Children = std::move(others);
    t.rest = std::move(and_node);
  }
  return t;
}

// Counts the comparisons of one AND by array path, in first-appearance
// order, and reports the paths that two or more of them share.
class sameElement {
 public:
  explicit sameElement(const config::Config& cfg) : cfg_(cfg) {}
  void Count(std::string_view field) {
    std::optional<config::ElemMatchPath> em = config::MongoElemMatch(cfg_, field);
    if (!em) return;
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& e) { return e.first == em->Array; });
    if (it == counts_.end()) {
      counts_.emplace_back(std::move(em->Array), 1);
    } else {
      ++it->second;
    }
  }
  void EndGroup(std::vector<std::string>& reported) {
    for (auto& [path, count] : counts_) {
      if (count < 2) continue;
      if (std::find(reported.begin(), reported.end(), path) != reported.end()) continue;
      reported.push_back(std::move(path));
    }
    counts_.clear();
  }

 private:
  const config::Config& cfg_;
  std::vector<std::pair<std::string, int>> counts_;
};

// The array paths on which two or more comparisons of one AND must hold for
// the same element, each reported once, in order of first appearance.
std::vector<std::string> sameElementArrays(const ConditionPtr& filter, const Top& top, const config::Config* cfg) {
  std::vector<std::string> reported;
  if (cfg == nullptr) return reported;
  sameElement group(*cfg);
  std::vector<const Condition*> pending;
  if (top.joined) {
    // The joining AND: the scope's comparisons, then the caller's nodes. A
    // key that names no configured field is on no array.
    top.filters->ForEachField([&](std::string_view field, bool declared) {
      if (declared) group.Count(field);
    });
    for (const ConditionPtr& c : top.callers) {
      if (c != nullptr && c->Type == ast::kComparison) group.Count(c->Field);
    }
    group.EndGroup(reported);
    for (auto it = top.callers.rbegin(); it != top.callers.rend(); ++it) {
      if (*it != nullptr && (*it)->Type == ast::kLogical) pending.push_back(it->get());
    }
  } else if (filter != nullptr) {
    pending.push_back(filter.get());
  }
  while (!pending.empty()) {
    const Condition* n = pending.back();
    pending.pop_back();
    if (n == nullptr || n->Type != ast::kLogical) continue;
    if (n->Op == ast::kAnd) {
      for (const ConditionPtr& c : n->Children) {
        if (c != nullptr && c->Type == ast::kComparison) group.Count(c->Field);
      }
      group.EndGroup(reported);
    }
    // Pre-order: push in reverse so the first child is visited next.
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) {
      if (*it != nullptr && (*it)->Type == ast::kLogical) pending.push_back(it->get());
    }
  }
  return reported;
}

std::string explain(const ast::Query* query, const config::Config* cfg, const scope::ScopeFilters& filters,
                    const std::function<void(std::string_view)>* sink) {
  Text out(sink);
  if (query == nullptr) {
    out += "(empty query)";
    return out.finish();
  }
  const Top top = splitTop(query->Filter, filters);
  if (!out.streaming()) out.raw().reserve(lengthHint(*query, filters));
  if (query->Select.empty()) {
    out += "Return all fields";
  } else {
    out += "Return ";
    for (size_t i = 0; i < query->Select.size(); ++i) {
      if (i > 0) out += ", ";
      out += query->Select[i];
    }
  }
  out += " from ";
  out += query->Entity;
  if (top.rest != nullptr) {
    out += " where ";
    appendCondition(out, top.rest.get(), cfg);
  }
  for (size_t i = 0; i < query->Sort.size(); ++i) {
    const ast::SortSpec& s = query->Sort[i];
    out += i == 0 ? ", sorted by " : ", ";
    out += fmt::format("{} ({})", s.Field, s.Dir == ast::SortDirection::Desc ? "descending" : "ascending");
  }
  // Under a maxLimit every query runs with a limit, asked for or not, and the
  // reader must see the one that runs.
  if (cfg != nullptr && cfg->Defaults.MaxLimit > 0) {
    out += fmt::format(", limited to {} result(s)", config::effectiveLimit(*cfg, *query));
  } else if (query->Limit) {
    out += fmt::format(", limited to {} result(s)", *query->Limit);
  }
  if (query->Offset && *query->Offset > 0) out += fmt::format(", skipping the first {}", *query->Offset);
  out += '.';

  if (top.anyScope()) {
    out += " Always scoped to ";
    bool first = true;
    if (top.filters != nullptr) {
      for (const scope::ScopeFilter& f : *top.filters) {
        if (!first) out += ", ";
        first = false;
        appendComparison(out, f.Field, f.Operator, &f.Value, f.Declared ? cfg : nullptr);
      }
    }
    for (const ScopeItem& c : top.scope) {
      if (!first) out += ", ";
      first = false;
      appendComparison(out, c.field, *c.op, c.value, cfg);
    }
    out += '.';
  }
  for (const std::string& path : sameElementArrays(query->Filter, top, cfg)) {
    out += fmt::format(" Conditions on {} apply to the same array element.", path);
  }
  return out.finish();
}

}  // namespace

void AppendComparison(std::string& out, std::string_view field, const ast::OperatorText& op, const ast::Value* value,
                      const config::Config* cfg) {
  Text t;
  t.raw().swap(out);
  appendComparison(t, field, op, value, cfg);
  out = t.finish();
}

std::string DescribeComparison(const ast::Condition& cond, const config::Config* cfg) {
  std::string out;
  AppendComparison(out, cond.Field, cond.Operator, cond.Value ? &*cond.Value : nullptr, cfg);
  return out;
}

std::string DescribeRelative(std::string_view unit, int64_t amount) {
  // The magnitude is taken in unsigned arithmetic so the most negative amount
  // does not overflow.
  const uint64_t n = amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  return fmt::format("{} {} {}", n, pluralizeUnit(unit, n), amount < 0 ? "ago" : "from now");
}

std::string Explain(const ast::Query* query, const config::Config* cfg) {
  static const scope::ScopeFilters kNone;
  return explain(query, cfg, kNone, nullptr);
}

std::string Explain(const ast::Query* query, const config::Config* cfg, const scope::ScopeFilters& scope) {
  return explain(query, cfg, scope, nullptr);
}

void Explain(const ast::Query* query, const config::Config* cfg, const scope::ScopeFilters& scope,
             const std::function<void(std::string_view)>& out) {
  explain(query, cfg, scope, &out);
}

std::string DescribeScopeFilter(const scope::ScopeFilter& f) {
  std::string out;
  AppendComparison(out, f.Field, f.Operator, &f.Value, nullptr);
  return out;
}

}  // namespace palimbra::explain
