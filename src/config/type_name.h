// A field's type name in 8 bytes, where a string takes 32.
//
// Nearly every field names one of the six types; those are held as a
// pointer to one shared copy. Any other text (which loading rejects, but
// quotes in its message) is owned. A configuration of a quarter of a million
// fields saves megabytes this way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ast/ast.h"

namespace palimbra::config {

class TypeName {
 public:
  TypeName() = default;
  TypeName(std::string_view s) { assign(s); }                        // NOLINT: reads like the string it holds
  TypeName(const std::string& s) : TypeName(std::string_view(s)) {}  // NOLINT
  TypeName(const char* s) : TypeName(std::string_view(s)) {}         // NOLINT
  TypeName(const TypeName& o) { assign(o.view()); }
  TypeName(TypeName&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TypeName& operator=(const TypeName& o) {
    if (this != &o) {
      release();
      assign(o.view());
    }
    return *this;
  }
  TypeName& operator=(TypeName&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~TypeName() { release(); }

  const std::string& str() const { return p_ ? *p_ : Known()[0]; }
  std::string_view view() const { return str(); }
  operator std::string_view() const { return str(); }  // NOLINT: reads like the string it holds
  bool empty() const { return view().empty(); }

  friend bool operator==(const TypeName& a, const TypeName& b) { return a.view() == b.view(); }
  friend bool operator==(const TypeName& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const TypeName& a, const char* b) { return a.view() == b; }

 private:
  static constexpr size_t kKnown = 7;
  // Index 0 is the empty name.
  static const std::string* Known() {
    static const std::string names[kKnown] = {"",
                                              std::string(ast::kString),
                                              std::string(ast::kNumber),
                                              std::string(ast::kBoolean),
                                              std::string(ast::kEnum),
                                              std::string(ast::kArray),
                                              std::string(ast::kDate)};
    return names;
  }
  bool owned() const {
    const std::string* k = Known();
    return p_ != nullptr && (std::less<>()(p_, k) || !std::less<>()(p_, k + kKnown));
  }
  void assign(std::string_view s) {
    const std::string* k = Known();
    for (size_t i = 0; i < kKnown; ++i) {
      if (k[i] == s) {
        p_ = i == 0 ? nullptr : &k[i];
        return;
      }
    }
    p_ = new std::string(s);
  }
  void release() {
    if (owned()) delete p_;
    p_ = nullptr;
  }

  const std::string* p_ = nullptr;  // nullptr: empty
};

}  // namespace palimbra::config
