// palimbra: one JSON request in, one JSON response out; or, with --serve,
// one process answering a stream of them.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/io.h"
#include "cli/run.h"

namespace {

int RunRequest(const std::vector<std::string>& args) {
  palimbra::cli::FdSource in(STDIN_FILENO);
  palimbra::cli::FdSink out(STDOUT_FILENO);
  palimbra::cli::FdSink err(STDERR_FILENO);
  return palimbra::cli::Main(
      args, in, out, err,
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      {}, /*process=*/true);
}

}  // namespace

int main(int argc, char** argv) {
  // One thread does all the work, so one malloc arena is enough; a second
  // arena would cost its set-up on every start. The service mode gives its
  // workers one each once it knows how many it starts.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A reader that went away must show as a failed write (exit status 2),
  // not as a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
  // Every walk over request documents and trees keeps its own stack on the
  // heap, so the request runs on the main thread whatever its depth.
  return RunRequest(std::vector<std::string>(argv + 1, argv + argc));
}
