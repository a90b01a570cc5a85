// A forward iterator over a container that hands out its elements by index
// as views.
//
// Contract: the container needs only size() and an operator[] returning a
// string_view; the iterator holds a pointer to it and a position, so it costs
// two words and never copies an element. It stays valid as long as the
// container does and is not changed: a caller must not keep an iterator (or
// the views it hands out) across a change of the container, and must not
// compare iterators of two different containers, which compare by position
// only.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace palimbra::mem {

template <class Container>
class IndexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::string_view;

  IndexIterator() = default;
  IndexIterator(const Container* c, size_t i) : c_(c), i_(i) {}
  std::string_view operator*() const { return (*c_)[i_]; }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.i_ == b.i_; }

 private:
  const Container* c_ = nullptr;
  size_t i_ = 0;
};

}  // namespace palimbra::mem
