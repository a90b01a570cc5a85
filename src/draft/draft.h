// Internal to the draft subsystem: only its own files and its tests include it.
// A first configuration drafted from what a data source says about itself:
// a live table's catalogue, a sample of documents, a search mapping. The
// readers fill a Draft; Render turns it into the configuration document and
// every decision a person should review becomes a note.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/backend_name.h"
#include "failure/error.h"
#include "json/value.h"

namespace palimbra::draft {

// The byte limit of a field description that the configuration accepts.
inline constexpr size_t kMaxDescriptionBytes = 500;
// The longest text taken as an enum value; longer texts are prose, not codes.
inline constexpr size_t kMaxEnumValueBytes = 200;
// Paging defaults of every draft.
inline constexpr int64_t kDefaultLimit = 50;
inline constexpr int64_t kDefaultMaxLimit = 500;

struct Options {
  std::string Entity;  // empty: the source's own name
  int EnumMax = 20;    // most distinct values that make a text field an enum
  bool NoValues = false;
};

struct DraftField {
  std::string Name;
  std::string Type;
  std::string ItemType;
  std::vector<std::string> Values;
  std::string Description;
  std::map<std::string, std::string> Mapping;
  std::string ElemMatch;
  bool CaseInsensitive = false;
  std::map<std::string, std::string> KeywordMapping;
  std::string NestedPath;
  std::vector<std::string> Operators;  // empty: the type's own set
  std::optional<bool> Searchable;
  std::optional<bool> Sortable;
  bool Indexed = false;
};

struct Draft {
  std::string Entity;
  config::BackendName Backend = config::BackendName::SQL;
  std::string Source;  // table, collection or index
  bool QuoteIdentifiers = false;
  std::vector<DraftField> Fields;
  std::vector<std::string> Notes;
};

// The configuration document of a draft: entity, back-end block, fields in
// their order, paging defaults.
json::Value ConfigDoc(const Draft& d);

// ConfigDoc as two-space indented text, checked to load as a configuration
// without a finding (a draft that does not load is a fault of the drafter).
failure::Result<std::string> Render(const Draft& d);

// The text cut to at most `limit` bytes, never inside a character.
std::string CutDescription(std::string_view text, size_t limit = kMaxDescriptionBytes);

// How a physical name or dot path can become a field name.
enum class NameFit {
  Valid,     // usable as it is
  Mapped,    // usable as Name, with a mapping to the physical name
  Unusable,  // spaces, non-ASCII, control bytes, a leading "$", empty segments
};
struct FieldName {
  NameFit Fit = NameFit::Unusable;
  std::string Name;
};
// Segments of ASCII letters, digits and "_", not starting with a digit, are
// valid; other printable ASCII is replaced by "_" (a leading digit gets a
// "_" before it).
FieldName SanitiseName(std::string_view path);

// 12000 -> "12,000".
std::string GroupDigits(uint64_t n);

// Whether a text may become an enum value.
bool EnumValueFits(std::string_view v);

// The collection of fields being drafted: names kept unique, notes in
// order. Every reader adds through it.
class Builder {
 public:
  explicit Builder(Draft& d) : d_(d) {}
  // Adds the field unless its name is taken (then notes why, and returns
  // false).
  bool Add(DraftField f, std::string_view physical);
  void Note(std::string text) { d_.Notes.push_back(std::move(text)); }

 private:
  Draft& d_;
};

}  // namespace palimbra::draft
