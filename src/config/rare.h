// Members that most records leave unset, held behind one pointer.
//
// A configuration may declare hundreds of thousands of fields, and most of a
// field's settings (enum values, mappings, case rules, nested paths, ...) are
// absent on most fields. Held inline, each absent string or map still costs
// 32-48 bytes per field; held together behind one of these they cost 8.
#pragma once

#include <memory>
#include <utility>

namespace palimbra::config {

template <class T>
class Rare {
 public:
  Rare() = default;
  Rare(const Rare& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Rare& operator=(const Rare& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Rare(Rare&&) noexcept = default;
  Rare& operator=(Rare&&) noexcept = default;

  friend bool operator==(const Rare& a, const Rare& b) { return *a == *b; }

  // The value; an unset one reads as empty.
  const T& operator*() const { return p_ ? *p_ : empty(); }
  const T* operator->() const { return &**this; }
  bool Set() const { return p_ != nullptr; }
  // The value to write into, set up (empty) if it was unset.
  T& Mut() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }
  std::unique_ptr<T> p_;
};

}  // namespace palimbra::config
