// A text that is nearly always one of a few words known in advance, in the
// space of one pointer.
//
// Contract: a KnownText<kWords> holds any text exactly (letter case,
// embedded NUL and all) with ordinary value semantics: copies are equal and
// independent, a moved-from one is empty, equality is equality of the texts.
// The empty text and the words of kWords (a constant array of string_views
// with static storage) cost nothing beyond the record's 8 bytes; any other
// text costs one allocation of a std::string, owned by this object alone.
// Which of the two a value is, is recorded in its lowest bit, which the
// alignment of an owned std::string leaves clear. A caller must not keep the
// reference str() returns past an assignment to the value, and should not use
// it for texts that are mostly not among kWords (each would cost a string
// and an allocation where a std::string costs no allocation for short texts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace palimbra::mem {

template <const auto& kWords>
class KnownText {
 public:
  KnownText() = default;
  KnownText(std::string_view s) : bits_(encode(s)) {}                  // NOLINT: reads like the string it holds
  KnownText(const std::string& s) : KnownText(std::string_view(s)) {}  // NOLINT
  KnownText(const char* s) : KnownText(std::string_view(s)) {}         // NOLINT
  KnownText(const KnownText& o) : bits_(o.owned() ? ownedBits(new std::string(*o.text())) : o.bits_) {}
  KnownText(KnownText&& o) noexcept : bits_(std::exchange(o.bits_, kEmpty)) {}
  KnownText& operator=(const KnownText& o) {
    KnownText copy(o);
    std::swap(bits_, copy.bits_);
    return *this;
  }
  KnownText& operator=(KnownText&& o) noexcept {
    KnownText taken(std::move(o));
    std::swap(bits_, taken.bits_);
    return *this;
  }
  ~KnownText() {
    if (owned()) delete text();
  }

  const std::string& str() const { return owned() ? *text() : known()[bits_ >> 1]; }
  std::string_view view() const { return str(); }
  operator std::string_view() const { return str(); }  // NOLINT: reads like the string it holds
  bool empty() const { return bits_ == kEmpty || (owned() && text()->empty()); }
  // Whether the text is one of kWords (or empty) and so held without an
  // allocation.
  bool IsKnownWord() const { return !owned(); }

  friend bool operator==(const KnownText& a, const KnownText& b) {
    // Known texts are held by index alone, so equal bits mean equal texts.
    return a.bits_ == b.bits_ || a.view() == b.view();
  }
  friend bool operator==(const KnownText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const KnownText& a, const char* b) { return a.view() == b; }

 private:
  static constexpr size_t kCount = std::size(kWords) + 1;  // the empty text first
  static_assert(alignof(std::string) >= 2, "the lowest bit of an owned text's address must be free");
  static constexpr uintptr_t kEmpty = 1;  // known word 0

  static const std::array<std::string, kCount>& known() {
    static const std::array<std::string, kCount> words = [] {
      std::array<std::string, kCount> out;
      for (size_t i = 1; i < kCount; ++i) out[i] = std::string(kWords[i - 1]);
      return out;
    }();
    return words;
  }
  static uintptr_t ownedBits(std::string* s) { return reinterpret_cast<uintptr_t>(s); }
  static uintptr_t encode(std::string_view s) {
    if (s.empty()) return kEmpty;
    for (size_t i = 0; i < std::size(kWords); ++i) {
      if (kWords[i] == s) return (uintptr_t{i + 1} << 1) | 1;
    }
    return ownedBits(new std::string(s));
  }
  bool owned() const { return (bits_ & 1) == 0; }
  std::string* text() const { return reinterpret_cast<std::string*>(bits_); }

  // (index << 1) | 1 for a known text, else the address of the owned one.
  uintptr_t bits_ = kEmpty;
};

}  // namespace palimbra::mem
