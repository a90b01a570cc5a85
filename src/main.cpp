// palimbra: one JSON request in, one JSON response out.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/io.h"
#include "cli/run.h"

namespace {

struct Job {
  std::vector<std::string> args;
  int status = 2;
};

void* RunJob(void* p) {
  auto* job = static_cast<Job*>(p);
  palimbra::cli::FdSource in(STDIN_FILENO);
  palimbra::cli::FdSink out(STDOUT_FILENO);
  palimbra::cli::FdSink err(STDERR_FILENO);
  job->status = palimbra::cli::Main(job->args, in, out, err, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // One thread does all the work, so one malloc arena is enough; a second
  // arena would cost its set-up on every start.
  mallopt(M_ARENA_MAX, 1);
  Job job;
  job.args.assign(argv + 1, argv + argc);
  // Trees arrive from callers and models and are walked recursively; the
  // reader caps nesting, and a large stack (reserved, not committed) keeps
  // every walk within that cap safe.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 30);
  pthread_t thread;
  if (pthread_create(&thread, &attr, RunJob, &job) != 0) {
    RunJob(&job);
  } else {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
  return job.status;
}
