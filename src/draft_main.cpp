// palimbra-draft: a first configuration from a live schema, a document
// sample or a search mapping.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "draft/run.h"

namespace {

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string out, err;
  int status = palimbra::draft::Run(std::vector<std::string>(argv + 1, argv + argc), out, err);
  writeAll(STDERR_FILENO, err);
  if (!writeAll(STDOUT_FILENO, out)) return palimbra::draft::kExitUsage;
  return status;
}
