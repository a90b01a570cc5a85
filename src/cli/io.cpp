#include "cli/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "mem/page_allocator.h"

namespace palimbra::cli {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // Under AddressSanitizer the heap is the sanitizer's, and glibc's own
  // arena, never set up, must not be walked.
  if (mem::kHeapWatched) return;
  // malloc_trim gives back the free pages inside every heap, but the free
  // end of a heap other than the first only when a free of 64 KiB or more
  // reaches that heap; the small blocks a request freed last would stay
  // resident there (a configuration of 240,000 fields kept 10 MB). Such a
  // free, in the calling thread's heap, has it give its end back first.
  static void* (*volatile allocate)(size_t) = malloc;
  free(allocate(64 * 1024));
  malloc_trim(0);
#endif
}

void KeepLargeBlocksMapped() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void SeparateThreadHeaps(size_t threads) {
#if defined(__GLIBC__)
  // The thread that started the program keeps the first heap.
  mallopt(M_ARENA_MAX, static_cast<int>(threads + 1));
#else
  (void)threads;
#endif
}

ssize_t FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

size_t FdSource::SizeHint() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Bytes already consumed don't count: a 100-byte file at offset 40 gives 60.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || st.st_size <= at) return 0;
  return static_cast<size_t>(st.st_size - at);
}

bool FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Leaving on a zero-byte write keeps the loop from spinning, since nothing would be removed
    // from `bytes`.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t StreamSource::Read(char* buf, size_t n) {
  in_.read(buf, static_cast<std::streamsize>(n));
  // Reaching the end sets eofbit and failbit but not badbit, so a short last read still returns
  // its count.
  if (in_.bad()) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(in_.gcount());
}

bool StreamSink::Write(std::string_view bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.flush();
  if (out_.good()) return true;
  errno = EIO;
  return false;
}

}  // namespace palimbra::cli
