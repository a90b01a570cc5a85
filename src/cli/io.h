// Byte streams of the request cycle. The program reads and writes its file
// descriptors directly: the standard C++ streams set up their locale on
// every process start, which is a large share of a one-request process.
// Stream adapters let tests drive the cycle with string streams.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <istream>
#include <ostream>
#include <string_view>

namespace palimbra::cli {

// Gives the pages of freed memory back to the system. The allocator keeps
// memory freed in the middle of its heap; a process that frees one large
// structure before building the next holds both otherwise.
void ReturnFreedMemory();

// Keeps every large block (128 KiB and more) a mapping of its own, unmapped
// when freed. Otherwise the allocator raises that bound after each large
// block it frees, up to 32 MiB, and in a long-lived process every request
// after the first large one builds its large blocks inside the heap, where
// freeing them mid-request gives nothing back: the same request would peak
// higher than in a fresh process.
void KeepLargeBlocksMapped();

// Lets each of up to `threads` threads that allocate from now on have a heap
// (malloc arena) of its own. The program starts with one, which a one-shot
// request needs; threads that share it queue for its lock on every block
// they allocate or free, and on a machine with many processors they spend
// more time waiting for it, in the kernel, than working. Freed memory still
// goes back: ReturnFreedMemory trims every heap, and the calling thread's
// to its end. Call it before any thread starts: the allocator settles the
// number of heaps when a second thread first allocates.
void SeparateThreadHeaps(size_t threads);

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; 0 at the end; -1 on failure with errno set.
  virtual ssize_t Read(char* buf, size_t n) = 0;
  // The number of bytes still to come when known (a regular file), else 0.
  virtual size_t SizeHint() const { return 0; }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // False when not every byte could be written; errno then says why.
  virtual bool Write(std::string_view bytes) = 0;
};

class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t Read(char* buf, size_t n) override;
  size_t SizeHint() const override;

 private:
  int fd_;
};

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes) override;

 private:
  int fd_;
};

class StreamSource : public Source {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  ssize_t Read(char* buf, size_t n) override;

 private:
  std::istream& in_;
};

class StreamSink : public Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  bool Write(std::string_view bytes) override;

 private:
  std::ostream& out_;
};

}  // namespace palimbra::cli
