// Members that most records leave unset, held behind one pointer.
//
// Contract: a Rare<T> is a T with value semantics (copies are deep, equality
// is T's), where an unset one reads as a default-constructed T. It costs one
// pointer in the record and nothing else while unset; once set it costs one
// allocation of a T. Meant for records kept by the hundred thousand whose
// optional settings would otherwise cost 32-48 bytes each even when absent.
// Reading never allocates; only Mut() does, so a caller must not call Mut()
// merely to read (it would set the value for good), and must not keep the
// reference from operator* across an assignment to the Rare.
#pragma once

#include <memory>
#include <utility>

namespace palimbra::mem {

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

}  // namespace palimbra::mem
