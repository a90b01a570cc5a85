// A forward iterator over a container that hands out its elements by index
// as views (operator[] returning a string_view): the packed name lists keep
// their names in one buffer rather than as strings, and share this one.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace palimbra::text {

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
  // Iterators of one container compare by position only.
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.i_ == b.i_; }

 private:
  const Container* c_ = nullptr;
  size_t i_ = 0;
};

}  // namespace palimbra::text
