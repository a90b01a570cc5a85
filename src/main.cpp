// palimbra: one JSON request in, one JSON response out.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/io.h"
#include "cli/run.h"

extern "C" char __executable_start;
extern "C" char etext;

namespace {

// Maps the program's code in one call instead of one page fault per page
// first touched; on virtual machines a fault can cost more than the whole
// request's computation. Kernels without the advice just say no.
void PrefaultCode() {
#ifdef MADV_POPULATE_READ
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(&__executable_start) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(&etext);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#endif
}

int RunRequest(const std::vector<std::string>& args) {
  palimbra::cli::FdSource in(STDIN_FILENO);
  palimbra::cli::FdSink out(STDOUT_FILENO);
  palimbra::cli::FdSink err(STDERR_FILENO);
  return palimbra::cli::Main(args, in, out, err, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace

int main(int argc, char** argv) {
  PrefaultCode();
  // One thread does all the work, so one malloc arena is enough; a second
  // arena would cost its set-up on every start.
  mallopt(M_ARENA_MAX, 1);
  // A reader that went away must show as a failed write (exit status 2),
  // not as a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
  // Every walk over request documents and trees keeps its own stack on the
  // heap, so the request runs on the main thread whatever its depth.
  return RunRequest(std::vector<std::string>(argv + 1, argv + argc));
}
