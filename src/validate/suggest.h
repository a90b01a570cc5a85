// Internal to the validate subsystem: only its own files and its tests include it.
// "Did you mean" candidates for unknown field names.
//
// Candidates are configured field names (never synonyms) whose name or one
// of whose synonyms is within a small edit distance of the unknown name,
// compared in lower case. Every look-up scans all fields, so the number of
// look-ups per validation is capped by the policy's maxSuggestCalls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace palimbra::validate {

// Edit distance of two texts counted in bytes; insertions, deletions and
// substitutions cost 1 each.
size_t levenshtein(std::string_view a, std::string_view b);

// The same distance from one fixed pattern to many texts, computed with the
// bit-parallel method of Myers (in Hyyro's block form): each text byte costs
// one pass over ceil(|pattern| / 64) machine words instead of |pattern|
// table cells, which keeps a look-up over thousands of fields cheap.
class PatternDistance {
 public:
  explicit PatternDistance(std::string_view pattern);
  // levenshtein(pattern, text), exactly.
  size_t Distance(std::string_view text) const;
  // The same when it is below `bound`; otherwise some value from `bound` up
  // to the distance, found as soon as the distance can no longer come in
  // below it (each further text byte lowers it by one at most).
  size_t DistanceBelow(std::string_view text, size_t bound) const;

 private:
  static int Advance(uint64_t& pv, uint64_t& mv, uint64_t eq, int hin, uint64_t high);

  std::string pattern_;
  size_t m_;
  size_t blocks_;
  std::vector<uint64_t> peq_;  // [byte * blocks_ + block]: where the pattern has that byte
  uint64_t last_high_;
};

// Unknown names longer than this get no suggestions. Comparing a name with
// every field costs time proportional to the name's length times the
// configuration's size; the cap keeps hostile multi-megabyte names from
// turning one look-up into hours of work. Real field names are far shorter.
inline constexpr size_t kMaxSuggestNameBytes = 256;

// Total work of the look-ups of one validation, in bytes of field names and
// synonyms compared (a name skipped by its length counts 1). An unlimited
// maxSuggestCalls lifts the count of look-ups, not this bound: thousands of
// unknown names against a configuration of 100,000 fields would otherwise
// take hours. Look-ups that start after it is reached return nothing. At
// about 3 ns a byte it stands for a twentieth of a second, a third of the
// time a bare parse of such a request takes, so suggestions never dominate
// a request's cost; ordinary configurations never come near it (a
// 1,000-field configuration allows over a thousand full look-ups).
inline constexpr int64_t kMaxSuggestWork = int64_t{1} << 24;

// At most 3 field names for an unknown `name`, best first, without any
// budget. Fields marked queryable: false are never suggested.
std::vector<std::string> suggestFields(const config::Config& cfg, std::string_view name);

// The suggestion look-ups of one validation: applies the budget shared by
// the filter, select and sort checks, and lower-cases the configuration's
// names once rather than on every look-up.
class Suggester {
 public:
  explicit Suggester(const config::Config& cfg) : cfg_(cfg) {}

  // No suggestions once the budget or the work bound is spent; otherwise
  // counts one look-up and returns Fields(name).
  std::vector<std::string> Suggest(std::string_view name);
  // suggestFields with this object's cached names.
  std::vector<std::string> Fields(std::string_view name);

  int64_t calls() const { return calls_; }
  int64_t work() const { return work_; }

 private:
  // The lower-cased name and synonyms of one queryable field. Most fields
  // are written in lower case already and are read from the configuration
  // as they are (first == kAsIs); the others' texts [first, first + 1 +
  // synonyms) of ends_ live in pool_, each known by its end there, so a
  // configuration of many fields costs a few bytes a field here rather than
  // a copy of every name.
  struct Names {
    uint32_t field;  // position in cfg.Fields
    uint32_t first;
  };
  static constexpr uint32_t kAsIs = UINT32_MAX;
  void Prepare();
  std::string_view text(size_t i) const {
    const uint32_t at = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(pool_).substr(at, ends_[i] - at);
  }
  const config::Config& cfg_;
  int64_t calls_ = 0;
  int64_t work_ = 0;
  bool prepared_ = false;
  std::vector<Names> names_;  // queryable fields only, configuration order
  std::vector<uint32_t> ends_;
  std::string pool_;
  // One field's texts while it is compared, reused from field to field.
  std::vector<std::string_view> texts_;
  std::vector<size_t> after_;
};

}  // namespace palimbra::validate
