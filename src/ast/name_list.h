// A list of names held in one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "text/index_iterator.h"

namespace palimbra::ast {

// The select list of a tree. A request can carry a million names in it, and
// a std::string each would cost 32 bytes a name before any check could look
// at them; here a name costs its bytes and four more. Names read as
// string_views that stay valid until the list changes.
class NameList {
 public:
  using const_iterator = text::IndexIterator<NameList>;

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

  // Every list comes from a request or a model reply of at most a few tens
  // of megabytes, so offsets fit in 32 bits.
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

}  // namespace palimbra::ast
