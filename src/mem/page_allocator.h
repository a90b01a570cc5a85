// Memory straight from the kernel, page by page, and the one test of
// whether AddressSanitizer watches the heap.
//
// Contract: PageAllocator<T> is a standard allocator whose every block is
// its own anonymous mapping, returned to the kernel when it is freed, so
// memory a large transient container gave back stops counting against the
// process at once (the general heap mostly keeps freed blocks resident for
// reuse). It costs a system call per block and rounds each block up to
// whole pages: a caller must use it only for blocks of many pages that live
// and die as a unit, never for small or numerous ones. Under
// AddressSanitizer (kHeapWatched) it takes blocks from the watched heap
// instead, so a stray access into one is still reported where it happens;
// code that measures the heap itself must skip its measurement then.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace palimbra::mem {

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

}  // namespace palimbra::mem
