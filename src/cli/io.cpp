#include "cli/io.h"

#include <unistd.h>

#include <cerrno>

namespace palimbra::cli {

ssize_t FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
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
