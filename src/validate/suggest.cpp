#include "validate/suggest.h"

#include <algorithm>
#include <array>

#include "config/accessors.h"
#include "text/casefold.h"

namespace palimbra::validate {

namespace {

constexpr size_t kMaxSuggestions = 3;

size_t min3(size_t a, size_t b, size_t c) { return std::min(a, std::min(b, c)); }

size_t AbsDiff(size_t a, size_t b) { return a > b ? a - b : b - a; }

}  // namespace

PatternDistance::PatternDistance(std::string_view pattern)
    : pattern_(pattern), m_(pattern.size()), blocks_((pattern.size() + 63) / 64), peq_(blocks_ * 256, 0) {
  for (size_t i = 0; i < m_; ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    peq_[c * blocks_ + i / 64] |= uint64_t{1} << (i % 64);
  }
  last_high_ = m_ == 0 ? 0 : uint64_t{1} << ((m_ - 1) % 64);
}

// Advances one 64-row block by one text column. hin and the result are the
// horizontal score differences (-1, 0, +1) entering at the block's top row
// and leaving at its `high` row.
int PatternDistance::Advance(uint64_t& pv, uint64_t& mv, uint64_t eq, int hin, uint64_t high) {
  const uint64_t hinNeg = hin < 0 ? 1 : 0;
  const uint64_t xv = eq | mv;
  eq |= hinNeg;
  const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
  uint64_t ph = mv | ~(xh | pv);
  uint64_t mh = pv & xh;
  int hout = 0;
  if (ph & high) hout = 1;
  if (mh & high) hout = -1;
  ph <<= 1;
  mh <<= 1;
  mh |= hinNeg;
  if (hin > 0) ph |= 1;
  pv = mh | ~(xv | ph);
  mv = ph & xv;
  return hout;
}

size_t PatternDistance::Distance(std::string_view text) const {
  if (m_ == 0) return text.size();
  if (blocks_ == 1) {
    // Names of up to 64 bytes, nearly all of them: no per-call allocation.
    uint64_t pv = ~uint64_t{0};
    uint64_t mv = 0;
    size_t score = m_;
    for (char ch : text) {
      const int carry = Advance(pv, mv, peq_[static_cast<unsigned char>(ch)], 1, last_high_);
      score = carry > 0 ? score + 1 : (carry < 0 ? score - 1 : score);
    }
    return score;
  }
  std::vector<uint64_t> pv(blocks_, ~uint64_t{0});
  std::vector<uint64_t> mv(blocks_, 0);
  size_t score = m_;
  for (char ch : text) {
    const uint64_t* eq = &peq_[static_cast<unsigned char>(ch) * blocks_];
    // Row 0 of the distance table grows by one per text byte.
    int carry = 1;
    for (size_t b = 0; b < blocks_; ++b) {
      const uint64_t high = b + 1 == blocks_ ? last_high_ : uint64_t{1} << 63;
      carry = Advance(pv[b], mv[b], eq[b], carry, high);
    }
    score = carry > 0 ? score + 1 : (carry < 0 ? score - 1 : score);
  }
  return score;
}

size_t PatternDistance::DistanceBelow(std::string_view text, size_t bound) const {
  const size_t n = text.size();
  if (AbsDiff(n, m_) >= bound) return AbsDiff(n, m_);
  if (bound <= 2) {
    // Below 2 is one edit at most: the texts agree on both sides of it. A
    // large configuration soon has three candidates that close, and from
    // then on this is the test nearly every text gets.
    const size_t shorter = std::min(n, m_);
    size_t pre = 0;
    while (pre < shorter && pattern_[pre] == text[pre]) ++pre;
    if (pre == n && n == m_) return 0;
    if (bound == 1) return 1;
    size_t suf = 0;
    while (suf < shorter - pre && pattern_[m_ - 1 - suf] == text[n - 1 - suf]) ++suf;
    const size_t need = n == m_ ? n - 1 : shorter;
    return pre + suf >= need ? 1 : 2;
  }
  if (blocks_ != 1) return Distance(text);
  // Advance with a rising top row, written out: this loop is most of a
  // look-up's time.
  uint64_t pv = ~uint64_t{0};
  uint64_t mv = 0;
  size_t score = m_;
  const uint64_t high = last_high_;
  // The distance is at least score - (bytes still to come).
  const size_t stop = bound + n;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t eq = peq_[static_cast<unsigned char>(text[j])];
    const uint64_t xv = eq | mv;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    score += static_cast<size_t>((ph & high) != 0);
    score -= static_cast<size_t>((mh & high) != 0);
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
    if (score + j + 1 >= stop) return score + j + 1 - n;
  }
  return score;
}

size_t levenshtein(std::string_view a, std::string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      const size_t above = row[j + 1];
      row[j + 1] = min3(diag + (a[i] == b[j] ? 0 : 1), row[j] + 1, above + 1);
      diag = above;
    }
  }
  return row[b.size()];
}

namespace {

// Lower-casing leaves the text as it is: checked without building a copy
// for the common case of plain ASCII.
bool isLower(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return text::ToLower(s) == s;
    if (static_cast<unsigned>(c - 'A') < 26u) return false;
  }
  return true;
}

}  // namespace

void Suggester::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  auto asIs = [](const config::Field& f) {
    if (!isLower(f.Name)) return false;
    for (std::string_view s : f.Synonyms) {
      if (!isLower(s)) return false;
    }
    return true;
  };
  size_t fields = 0;
  for (const config::Field& f : cfg_.Fields) fields += config::EffectiveQueryable(f) ? 1 : 0;
  names_.reserve(fields);
  // Which fields are read in place is decided once; the others' texts are
  // counted so that the pool is sized once.
  size_t texts = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < cfg_.Fields.size(); ++i) {
    const config::Field& f = cfg_.Fields[i];
    if (!config::EffectiveQueryable(f)) continue;
    const bool inPlace = asIs(f);
    names_.push_back({static_cast<uint32_t>(i), inPlace ? kAsIs : 0});
    if (inPlace) continue;
    texts += 1 + f.Synonyms.size();
    bytes += f.Name.size();
    for (std::string_view s : f.Synonyms) bytes += s.size();
  }
  ends_.reserve(texts);
  pool_.reserve(bytes);  // lower-casing may change a text's length: then it grows
  auto add = [&](std::string_view s) {
    pool_ += text::ToLower(s);
    ends_.push_back(static_cast<uint32_t>(pool_.size()));
  };
  for (Names& n : names_) {
    if (n.first == kAsIs) continue;
    const config::Field& f = cfg_.Fields[n.field];
    n.first = static_cast<uint32_t>(ends_.size());
    add(f.Name);
    for (std::string_view s : f.Synonyms) add(s);
  }
}

std::vector<std::string> Suggester::Fields(std::string_view name) {
  if (name.size() > kMaxSuggestNameBytes) return {};
  Prepare();
  const std::string q = text::ToLower(name);
  const size_t threshold = q.size() / 2 + 2;
  const PatternDistance dist(q);

  // The best candidates so far, by distance and then configuration order,
  // as a stable sort of every candidate would rank them; a large
  // configuration can have tens of thousands within the threshold.
  struct Cand {
    size_t field;
    size_t dist;
  };
  std::array<Cand, kMaxSuggestions> top;
  size_t kept = 0;
  int64_t work = work_;
  for (const Names& n : names_) {
    const config::Field& f = cfg_.Fields[n.field];
    texts_.clear();
    if (n.first == kAsIs) {
      texts_.push_back(f.Name);
      for (std::string_view s : f.Synonyms) texts_.push_back(s);
    } else {
      for (size_t t = n.first; t <= n.first + f.Synonyms.size(); ++t) texts_.push_back(text(t));
    }
    // after_[t]: one more than the largest length difference among the
    // texts after t (0 for the last).
    const size_t count = texts_.size();
    if (count > 1) {
      after_.resize(count);
      after_[count - 1] = 0;
      for (size_t t = count - 1; t > 0; --t) {
        after_[t - 1] = std::max(after_[t], AbsDiff(texts_[t].size(), q.size()) + 1);
      }
    }
    // A field whose best distance reaches `cut` is never taken.
    const size_t cut = kept == top.size() ? std::min(threshold + 1, top[kept - 1].dist) : threshold + 1;
    size_t best = threshold + 1;
    // A length difference is a lower bound of the distance, so texts too
    // long or too short to come within the threshold are never compared.
    for (size_t t = 0; t < count; ++t) {
      const std::string_view s = texts_[t];
      ++work;
      if (best == 0 || AbsDiff(s.size(), q.size()) >= best) continue;
      work += static_cast<int64_t>(s.size());
      // A distance that cannot matter is only bounded. Below min(best,
      // cut) it is exact; at or above it, the field's best either stays
      // what it was or ends at `cut` or more (never taken), and the bound
      // leaves every later length test of this field as the exact
      // distance would, since best stays above their differences.
      const size_t bound = std::min(best, cut);
      const size_t after = t + 1 < count ? after_[t] : 0;
      best = std::min(best, bound >= after ? dist.DistanceBelow(s, bound) : dist.Distance(s));
    }
    // Candidates beyond the threshold could never be taken; leaving them out
    // changes nothing about which names come back or in what order.
    if (best >= cut) continue;
    // Names come in configuration order, so a later one ranks after every
    // kept one of the same distance.
    size_t at = kept < top.size() ? kept++ : kept - 1;
    while (at > 0 && top[at - 1].dist > best) {
      top[at] = top[at - 1];
      --at;
    }
    top[at] = {n.field, best};
  }
  work_ = work;
  std::vector<std::string> out;
  for (size_t i = 0; i < kept; ++i) out.push_back(cfg_.Fields[top[i].field].Name);
  return out;
}

std::vector<std::string> Suggester::Suggest(std::string_view name) {
  const int64_t budget = config::EffectiveMaxSuggestCalls(cfg_.Policy);
  if (budget > 0 && calls_ >= budget) return {};
  if (work_ >= kMaxSuggestWork) return {};
  ++calls_;
  return Fields(name);
}

std::vector<std::string> suggestFields(const config::Config& cfg, std::string_view name) {
  Suggester s(cfg);
  return s.Fields(name);
}

}  // namespace palimbra::validate
