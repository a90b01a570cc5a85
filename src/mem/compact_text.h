// A text in 8 bytes of its record, where a string takes 32.
//
// Contract: a CompactText holds the text it was given exactly (any bytes,
// NUL included), with value semantics: copies are equal and independent, a
// moved-from one is empty. It costs one pointer in the record,
// null while the text is empty, and otherwise one block of a 32-bit length
// and the bytes. Texts such as field descriptions are either absent (most
// configurations) or tens of bytes long, past a string's inline room: as a
// string each costs 32 bytes in the record besides its own block. The length
// is 32 bits, so a caller must not give it a text of 4 GiB or more.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace palimbra::mem {

class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view s) { assign(s); }                           // NOLINT: reads like the string it holds
  CompactText(const std::string& s) : CompactText(std::string_view(s)) {}  // NOLINT
  CompactText(const char* s) : CompactText(std::string_view(s)) {}         // NOLINT
  CompactText(const CompactText& o) { assign(o.view()); }
  CompactText(CompactText&&) noexcept = default;
  CompactText& operator=(const CompactText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  CompactText& operator=(CompactText&&) noexcept = default;

  std::string_view view() const {
    if (!data_) return {};
    uint32_t n;
    std::memcpy(&n, data_.get(), sizeof n);
    return std::string_view(data_.get() + sizeof n, n);
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads like the string it holds
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return !data_; }

  friend bool operator==(const CompactText& a, const CompactText& b) { return a.view() == b.view(); }
  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }

 private:
  void assign(std::string_view s) {
    if (s.empty()) {
      data_.reset();
      return;
    }
    const auto n = static_cast<uint32_t>(s.size());
    data_ = std::make_unique_for_overwrite<char[]>(sizeof n + s.size());
    std::memcpy(data_.get(), &n, sizeof n);
    std::memcpy(data_.get() + sizeof n, s.data(), s.size());
  }

  std::unique_ptr<char[]> data_;
};

}  // namespace palimbra::mem
