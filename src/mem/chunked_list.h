// A list of records whose number is known only at the end, built in fixed
// chunks and then handed over as one exactly sized vector.
//
// Contract: records keep the order they were appended in and are moved, never
// copied, into the vector MoveInto() fills; the list is empty afterwards and
// may be filled again. A vector that grows by doubling holds, while it moves,
// its old block and one twice as large; chunks never move, and each is its
// own mapping (PageAllocator), unmapped as soon as MoveInto() has emptied it,
// while the pages of the final vector only become resident as records arrive
// in them: the hand-over costs one chunk, not a second copy of every record.
// The first kFirst records (4 KiB of them) sit in one block of the general
// heap instead: most lists stay that short, and a mapping made and unmapped
// for each costs two system calls and a fault, and in a process with threads
// on other processors an unmapping interrupts each of them to flush its
// address cache. The price is a mapping per further chunk of kChunk records,
// so a caller must keep it for lists that can reach millions of
// records (a configuration's fields, validation findings), not for short
// ones, and must not keep a reference from emplace_back() or operator[]
// across MoveInto().
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "mem/page_allocator.h"

namespace palimbra::mem {

template <class T, size_t kChunk = 1024, size_t kFirst = (sizeof(T) < 4096 ? 4096 / sizeof(T) : 1)>
class ChunkedList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < kFirst) {
      if (first_.capacity() == 0) first_.reserve(kFirst);
      ++size_;
      return first_.emplace_back(std::forward<Args>(args)...);
    }
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back().reserve(kChunk);
    ++size_;
    return chunks_.back().emplace_back(std::forward<Args>(args)...);
  }

  const T& operator[](size_t i) const {
    if (i < kFirst) return first_[i];
    i -= kFirst;
    return chunks_[i / kChunk][i % kChunk];
  }

  // Moves every record into `out` (replacing its contents) and empties the
  // list.
  void MoveInto(std::vector<T>& out) {
    out.clear();
    out.reserve(size_);
    std::move(first_.begin(), first_.end(), std::back_inserter(out));
    std::exchange(first_, {});
    for (auto& chunk : chunks_) {
      std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
      std::exchange(chunk, {});
    }
    chunks_.clear();
    size_ = 0;
  }

 private:
  std::vector<T> first_;
  std::vector<std::vector<T, PageAllocator<T>>> chunks_;
  size_t size_ = 0;
};

}  // namespace palimbra::mem
