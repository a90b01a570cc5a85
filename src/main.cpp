// palimbra: one JSON request in, one JSON response out.
#include <malloc.h>
#include <pthread.h>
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
  PrefaultCode();
  // One thread does all the work, so one malloc arena is enough; a second
  // arena would cost its set-up on every start.
  mallopt(M_ARENA_MAX, 1);
  // A reader that went away must show as a failed write (exit status 2),
  // not as a silent death by signal.
  signal(SIGPIPE, SIG_IGN);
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
