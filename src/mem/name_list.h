// A growing list of names held in one buffer.
//
// Contract: a NameList holds the names appended to it exactly, in order,
// with value semantics. A name costs its bytes and four more, where a
// std::string each would cost 32 bytes a name before anything could look at
// the list (lists can carry a million names). Names read as string_views
// that a caller must not keep past the next change of the list: appending
// may move the buffer. Offsets are 32 bits, so a caller must not append
// 4 GiB of names or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "mem/index_iterator.h"

namespace palimbra::mem {

class NameList {
 public:
  using const_iterator = IndexIterator<NameList>;

  NameList() = default;
  NameList(std::initializer_list<std::string_view> names) { *this = names; }
  NameList& operator=(std::initializer_list<std::string_view> names) {
    clear();
    for (std::string_view n : names) push_back(n);
    return *this;
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_).substr(begin, ends_[i] - begin);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(std::string_view name) {
    chars_.append(name);
    ends_.push_back(static_cast<uint32_t>(chars_.size()));
  }
  void reserve(size_t names) { ends_.reserve(names); }
  void clear() {
    chars_.clear();
    ends_.clear();
  }

  friend bool operator==(const NameList&, const NameList&) = default;

 private:
  std::string chars_;
  std::vector<uint32_t> ends_;  // end offset of each name in chars_
};

}  // namespace palimbra::mem
