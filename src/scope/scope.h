// The caller's scope: restrictions such as a tenant or user id that every
// generated query must carry. The model never sees the scope and cannot
// remove it; it is checked once per request (Normalize) and merged into
// every validated tree before generation (Apply).
//
// Every error of this module wraps failure::ErrInvalidScope and its text
// begins with "invalid scope: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"
#include "json/value.h"
#include "json/writer.h"
#include "mem/packed_run.h"
#include "text/time.h"

namespace palimbra::scope {

// One comparison that the scope adds to a query.
struct ScopeFilter {
  std::string Field;           // the trimmed key
  ast::OperatorText Operator;  // equals, contains, in or containsAny
  ast::Value Value;            // the converted value
  bool Declared = false;       // whether the key names a configured field exactly
  // The plain-English phrase is explain::DescribeScopeFilter.
};

// {"field", "operator", "value", "declared"} in that order; the value in the
// query tree's value form.
json::Value ToJSON(const ScopeFilter& f);
// The same document written out without being built (see ast::WriteJSON).
failure::Status WriteJSON(json::Writer& w, const ScopeFilter& f);

class filterBuilder;

// The filters of one scope, in the order they are placed (ascending byte
// order of their keys). A scope may have tens of thousands of keys, and a
// record each (224 bytes, most of them for the value's generic form) was
// several times the request: a filter whose value is a short scalar is held
// as its key and its value's bytes with two bytes besides, and only a
// filter with a list or a long text (kShareFrom bytes or more, shared with
// every copy) keeps a record of its own.
//
// Filters are read in order, one at a time: an iterator hands out a
// ScopeFilter that stays valid only until it moves on, so a caller that
// keeps one must copy it.
class ScopeFilters {
 public:
  ScopeFilters() = default;
  ScopeFilters(std::initializer_list<ScopeFilter> filters);
  explicit ScopeFilters(std::vector<ScopeFilter> filters);

  // Appends a filter after the others; nothing checks it.
  void Add(ScopeFilter&& f);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ScopeFilter;
    using difference_type = std::ptrdiff_t;
    using pointer = const ScopeFilter*;
    using reference = const ScopeFilter&;

    iterator() = default;
    const ScopeFilter& operator*() const { return record_ != nullptr ? *record_ : scratch_; }
    const ScopeFilter* operator->() const { return &**this; }
    iterator& operator++();
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }

   private:
    friend class ScopeFilters;
    iterator(const ScopeFilters* of, size_t index);
    void read();

    const ScopeFilters* of_ = nullptr;
    size_t index_ = 0;
    size_t at_ = 0;  // byte offset of the next filter's items
    const ScopeFilter* record_ = nullptr;
    ScopeFilter scratch_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(nullptr, count_); }

  // A copy of the filter at `i`, found by reading from the start.
  ScopeFilter At(size_t i) const;

  // Calls f(Field, Declared) for each filter in order, its value unread.
  void ForEachField(const std::function<void(std::string_view field, bool declared)>& f) const;

  // Writes the document of each filter (WriteJSON) as the next element of
  // the array `w` is writing, calling `next` after each and stopping when it
  // returns false. Fails as WriteJSON does. A filter held as its bytes is
  // written from them, in one piece where the writer is compact.
  failure::Status WriteEach(json::Writer& w, const std::function<bool()>& next) const;

 private:
  friend class filterBuilder;
  // Each filter is two items of the run: its key, tagged with the
  // operator and whether it is declared, then its value, tagged with its
  // form (or the index of its record among records_).
  mem::PackedRun run_;
  std::vector<ScopeFilter> records_;
  size_t count_ = 0;
};

// A scope built in code rather than read from a request. Beside JSON values,
// such a scope may hold timestamps, alone or as list elements; they become
// "date" values in UTC with whole seconds. A std::map gives each key once,
// in ascending byte order, as normalisation wants them.
using ScopeElem = std::variant<json::Value, text::Instant>;
using ScopeValue = std::variant<json::Value, text::Instant, std::vector<ScopeElem>>;
using Scope = std::map<std::string, ScopeValue>;

// The members of a scope as a request gives them: keys as written and their
// values, in document order, repeats included. They are held compactly from
// the moment the request is read, as a key and a short scalar cost their
// bytes and two more; lists, objects and long texts are kept as values.
class Members {
 public:
  void Add(std::string_view key, json::Value&& value);
  void Add(std::string_view key, const json::Value& value) { Add(key, json::Value(value)); }
  // A timestamp, which no request can carry: its RFC 3339 text in UTC, as
  // a "date" value.
  void Add(std::string_view key, text::Instant t);
  // The members of `more` after these.
  void Append(Members&& more);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Each key once, in ascending byte order.
  std::vector<std::string> Keys() const;
  // The members as a JSON map: a repeated key keeps its last value, a
  // timestamp is its text.
  json::Value ToJSON() const;

 private:
  friend class filterBuilder;
  // Each member is two items of the run: its key, then its value as one
  // of the forms in scope.cpp (or the index of its value among held_).
  mem::PackedRun run_;
  std::vector<json::Value> held_;
  size_t count_ = 0;
};

// A list under a key that names no configured field holds at most this many
// values, or maxListLength when that is larger, up to the bound every list
// is held to (validate::kMaxListItems).
inline constexpr size_t kMaxUndeclaredList = size_t{1} << 20;

// Checks the scope of a request against the configuration and turns each key
// into one filter, in ascending byte order of the keys. A repeated key keeps
// its last value; an empty scope gives no filters unless the configuration
// requires one. The first problem ends the check; no filters are returned
// then. Members given up are moved into the filters rather than copied.
failure::Result<ScopeFilters> Normalize(Members&& scope, const config::Config& cfg);
// `scope` is a JSON object, or null for no scope.
failure::Result<ScopeFilters> Normalize(const json::Value& scope, const config::Config& cfg);
failure::Result<ScopeFilters> Normalize(const Scope& scope, const config::Config& cfg);

// A copy of `query` whose filter also carries the scope: one comparison per
// filter, marked Scoped, placed before the caller's conditions under one
// AND. The caller's nodes are shared, never changed. With no filters the
// result equals `query` and shares its filter node.
ast::Query Apply(const ast::Query& query, const ScopeFilters& filters);

// The Field of each filter, in order.
std::vector<std::string> Keys(const ScopeFilters& filters);

}  // namespace palimbra::scope
