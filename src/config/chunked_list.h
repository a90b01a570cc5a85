// A list of records whose number is known only at the end, built in fixed
// chunks and then handed over as one exactly sized vector.
//
// A vector that grows by doubling holds, while it moves, its old block and
// one twice as large. Chunks never move. Each is mapped from the kernel on
// its own and unmapped as soon as MoveInto() has emptied it, while the pages of
// the final vector only become resident as records arrive in them: the
// hand-over costs one chunk, not a second copy of every record. (Chunks from
// the general heap would mostly stay resident after release, kept for
// reuse.) Meant for lists that can reach millions of records: a
// configuration's fields, validation findings.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace palimbra::config {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapWatched = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kHeapWatched = true;
#else
inline constexpr bool kHeapWatched = false;
#endif
#else
inline constexpr bool kHeapWatched = false;
#endif

// Under AddressSanitizer blocks come from the heap it watches instead, so
// that a stray access into a chunk is still reported where it happens.
template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) {
    if constexpr (kHeapWatched) return std::allocator<T>().allocate(n);
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if constexpr (kHeapWatched) return std::allocator<T>().deallocate(p, n);
    munmap(p, n * sizeof(T));
  }

  template <class U>
  friend bool operator==(const PageAllocator&, const PageAllocator<U>&) noexcept {
    return true;
  }
};

template <class T, size_t kChunk = 1024>
class ChunkedList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back().reserve(kChunk);
    ++size_;
    return chunks_.back().emplace_back(std::forward<Args>(args)...);
  }

  const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

  // Moves every record into `out` (replacing its contents) and empties the
  // list.
  void MoveInto(std::vector<T>& out) {
    out.clear();
    out.reserve(size_);
    for (auto& chunk : chunks_) {
      std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
      std::exchange(chunk, {});
    }
    chunks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::vector<T, PageAllocator<T>>> chunks_;
  size_t size_ = 0;
};

}  // namespace palimbra::config
