// A member that most records leave unset, held behind one pointer.
//
// A configuration may declare hundreds of thousands of fields, and most of a
// field's settings (enum values, mappings, case rules, nested paths, ...) are
// absent on most fields. Held inline, each absent string or map still costs
// 32-48 bytes per field; held here it costs 8.
#pragma once

#include <memory>
#include <utility>

namespace palimbra::config {

template <class T>
class Rare {
 public:
  Rare() = default;
  Rare(T v) { *this = std::move(v); }  // NOLINT: reads like the plain member
  Rare(const Rare& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Rare& operator=(const Rare& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Rare(Rare&&) noexcept = default;
  Rare& operator=(Rare&&) noexcept = default;
  Rare& operator=(T v) {
    if (v == T{}) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }

  friend bool operator==(const Rare& a, const Rare& b) { return *a == *b; }

  // The value; an unset member reads as an empty one.
  const T& operator*() const { return p_ ? *p_ : empty(); }
  const T* operator->() const { return &**this; }

 private:
  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }
  std::unique_ptr<T> p_;
};

}  // namespace palimbra::config
