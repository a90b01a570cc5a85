// The service mode: one process answers request envelopes, one per line, on
// a bounded pool of worker threads, each answer written as one line as soon
// as it is ready. One reader splits the input, the workers run the one-shot
// request cycle on each request's bytes, and a lock keeps every envelope one
// whole line on the output.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/envelope.h"
#include "cli/io.h"
#include "cli/run.h"
#include "provider/http.h"

namespace palimbra::cli {

namespace {

// Lines in flight may hold this many bytes together before reading pauses
// (one line is always let through): two requests of the full size and room
// beside them for small ones. What a request costs while it runs is a
// multiple of its size, so this bounds the process's memory.
constexpr size_t kInFlightBytes = 2 * kMaxRequestBytes + (size_t{16} << 20);
// After a request this large, or one that made this many pages resident,
// the freed pages go back to the system, so the resident size returns to
// what small requests need. A small request can build a large answer (a
// megabyte of scope keys holds 60 MB while it runs).
constexpr size_t kLargeRequestBytes = size_t{1} << 20;
constexpr long kLargeRequestFaults = 256;
constexpr size_t kReadChunk = 65536;

// Set by SIGTERM and SIGINT. The handler also puts /dev/null in place of
// standard input, so the reader's next read ends the input whether the
// signal came before that read or interrupted it. Workers read it too:
// once it is set they start nothing more.
std::atomic<bool> gStopSignal = false;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
int gNullFd = -1;

void onStopSignal(int) {
  gStopSignal.store(true);
  if (gNullFd >= 0) dup2(gNullFd, STDIN_FILENO);
}

// Signals end the input; a signal the parent ignored stays ignored.
void installStopHandlers() {
  gNullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a read in progress returns
    sigaction(sig, &sa, nullptr);
  }
}

// Writes from many threads, each whole.
class LockedSink : public Sink {
 public:
  explicit LockedSink(Sink& to) : to_(to) {}
  bool Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    return to_.Write(bytes);
  }

 private:
  Sink& to_;
  std::mutex mu_;
};

// The process-level messages of one request ("palimbra: ...") name its
// envelope; JSON diagnostics carry the id as an attribute already.
class IdSink : public Sink {
 public:
  IdSink(Sink& to, std::string_view id) : to_(to), id_(id.empty() ? std::string_view("null") : id) {}
  bool Write(std::string_view bytes) override {
    constexpr std::string_view kPrefix = "palimbra: ";
    if (!bytes.starts_with(kPrefix)) return to_.Write(bytes);
    std::string line(kPrefix);
    line += "envelope ";
    line += id_;
    line += ": ";
    line += bytes.substr(kPrefix.size());
    return to_.Write(line);
  }

 private:
  Sink& to_;
  std::string_view id_;
};

std::string errnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] += 32;
  return t;
}

struct Job {
  std::string line;
  bool tooLong = false;
};

long threadFaults() {
  struct rusage ru {};
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return ru.ru_minflt;
}

class Service {
 public:
  Service(const cliOptions& opts, Sink& out, Sink& err, int workers)
      : opts_(opts), out_(out), err_(err), limit_(static_cast<size_t>(workers)) {
    workers_.reserve(limit_);
    for (size_t i = 0; i < limit_; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) w->thread = std::thread([this, &w = *w] { work(w); });
  }

  // Waits for room, then queues the line for the workers. False once
  // standard output has failed: nothing more is worth reading.
  bool Submit(Job job) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t size = job.line.size();
    if (!readerMayGo(size, limit_)) {
      readerNeeds_ = size;
      readerWaits_ = true;
      room_.wait(lock, [&] { return readerMayGo(size, limit_); });
      readerWaits_ = false;
    }
    if (outFailed_) return false;
    ++inFlight_;
    bytes_ += size;
    queue_.push_back(std::move(job));
    Worker* w = callWorker();
    lock.unlock();
    if (w != nullptr) w->wake.notify_one();
    return true;
  }

  // Waits for every request in flight, then stops the workers. After a stop
  // signal the lines still queued were never started and get no answer.
  bool Finish(bool stopped) {
    std::vector<Worker*> idle;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopped) dropQueued();
      finishing_ = true;
      if (inFlight_ != 0) {
        readerWaits_ = true;
        room_.wait(lock, [&] { return inFlight_ == 0; });
        readerWaits_ = false;
      }
      closing_ = true;
      idle.swap(idle_);
    }
    for (Worker* w : idle) w->wake.notify_one();
    for (auto& w : workers_) w->thread.join();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    return !outFailed_;
  }

  ~Service() {
    if (!workers_.empty()) Finish(false);
  }

 private:
  // Each worker sleeps on its own condition, so a line wakes one at most,
  // and the one woken is the last to go idle: its stack, its heap and the
  // processor's caches are the warmest. A worker that ends a request takes
  // the next queued line without sleeping.
  struct Worker {
    std::condition_variable wake;
    bool called = false;
    std::thread thread;
  };

  // With mu_ held: picks the idle worker to wake for the queued lines, if
  // one is needed. Only one is on its way at a time, and it calls the next
  // once it has taken a line and more wait. Waking a worker costs the waker
  // a system call and the processor it lands on an interrupt; when the
  // reader paid it for every line, it fell behind workers that each
  // finished before the next line came, so every line woke one. The queue
  // fills instead, and workers that finish take from it.
  Worker* callWorker() {
    if (calling_ || queue_.empty() || idle_.empty()) return nullptr;
    Worker* w = idle_.back();
    idle_.pop_back();
    w->called = true;
    calling_ = true;
    return w;
  }

  // Whether the reader may hand on a line of `size` bytes, with at most
  // `waiting` lines queued. As many lines as there are workers may wait, so
  // that under a steady stream a worker rarely sleeps between requests;
  // the reader, once it has filled the queue, is woken only when half of it
  // has drained, not after every request.
  bool readerMayGo(size_t size, size_t waiting) const {
    if (outFailed_) return true;
    return queue_.size() < waiting && (inFlight_ == 0 || bytes_ + size <= kInFlightBytes);
  }

  // With mu_ held: forgets the lines that have not started.
  void dropQueued() {
    for (const Job& j : queue_) bytes_ -= j.line.size();
    inFlight_ -= queue_.size();
    queue_.clear();
    wakeReaderIfDue();
  }

  // Called with mu_ held whenever the state the reader waits on changes.
  void wakeReaderIfDue() {
    if (!readerWaits_) return;
    const bool due = finishing_ ? inFlight_ == 0 : readerMayGo(readerNeeds_, limit_ / 2 + 1);
    if (due) room_.notify_one();
  }

  void work(Worker& self) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (closing_) return;
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return self.called || closing_; });
        if (self.called) {
          self.called = false;
          calling_ = false;
        } else {
          return;  // closing: Finish emptied the idle list
        }
      }
      if (opts_.process && gStopSignal.load()) {
        dropQueued();
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      wakeReaderIfDue();
      Worker* next = callWorker();
      const bool skip = outFailed_;
      lock.unlock();
      if (next != nullptr) next->wake.notify_one();
      const size_t size = job.line.size();
      const long faults = threadFaults();
      if (!skip) respond(std::move(job));
      if (size >= kLargeRequestBytes || threadFaults() - faults >= kLargeRequestFaults) ReturnFreedMemory();
      lock.lock();
      --inFlight_;
      bytes_ -= size;
      wakeReaderIfDue();
    }
  }

  // Takes one response as the one-shot cycle writes it. A small response
  // (one piece, complete) is held and written as one line; a larger one
  // takes the output and goes out as it is made, without a copy, so an
  // answer three times the size of a 30 MB request is never held whole.
  // Other answers wait for its line to end, as they would for its write.
  class AnswerSink : public Sink {
   public:
    AnswerSink(Service& service, std::string_view id) : service_(service), id_(id) {}

    bool Write(std::string_view bytes) override {
      if (live_) {
        put(bytes);
        return true;
      }
      // Only the last piece ends with the newline.
      if (bytes.ends_with('\n') && bytes.size() < kResponseChunkBytes) {
        held_.assign(bytes);
        return true;
      }
      // The exit status leads the envelope, and the response's first member
      // says whether it succeeded. Encoding can fail later only on a number
      // JSON cannot hold, which the request reader already refuses.
      const int status = bytes.starts_with(R"({"success":true)") ? 0 : 1;
      std::string head = responseEnvelope(id_, status, "");
      head.resize(head.size() - 2);
      lock_ = std::unique_lock<std::mutex>(service_.outMu_);
      live_ = true;
      put(head);
      put(bytes);
      return true;
    }

    // Writes the answer's line once the cycle has ended with `status`.
    void Finish(int status) {
      if (live_) {
        // Part of the line is out and cannot be taken back: a failed
        // encoding ends it where it stopped, as the one-shot program's
        // output ends with status 2.
        service_.writeLocked(status != 2 ? "}\n" : "\n");
        lock_.unlock();
        return;
      }
      // A response that failed to encode part way through has no valid
      // document to carry; the one-shot fallback document stands for it.
      if (status == 2 && !held_.ends_with('\n')) {
        held_ =
            "{\"success\":false,\"protocol\":\"1.2\",\"code\":\"INTERNAL\",\"message\":\"response "
            "could not be encoded\"}\n";
      }
      if (!held_.empty()) held_.pop_back();
      service_.emit({responseEnvelope(id_, status, held_)});
    }

   private:
    // The response's newline is its last byte; the envelope closes after
    // it. Once the output has failed the rest is dropped, as emit drops
    // whole lines then; the failure is reported once, by writeLocked.
    void put(std::string_view bytes) {
      if (bytes.ends_with('\n')) bytes.remove_suffix(1);
      if (!bytes.empty()) service_.writeLocked(bytes);
    }

    Service& service_;
    std::string_view id_;
    std::string held_;
    bool live_ = false;
    std::unique_lock<std::mutex> lock_;
  };

  void respond(Job&& job) {
    if (job.tooLong) {
      job.line = std::string();
      emit({rejectedEnvelope({}, lineTooLongMessage())});
      return;
    }
    Envelope env = readEnvelope(job.line);
    if (!env.Error.empty()) {
      emit({rejectedEnvelope(env.Id, std::move(env.Error))});
      return;
    }
    std::string id(env.Id);
    observe::Attr idAttr = envelopeIdAttr(id);
    // The request's bytes take the line's place, moved down within it
    // rather than copied: a request can be 32 MiB.
    size_t start = static_cast<size_t>(env.Request.data() - job.line.data());
    size_t end = start + env.Request.size();
    job.line.resize(end);
    job.line.erase(0, start);
    AnswerSink body(*this, id);
    IdSink err(err_, id);
    body.Finish(answer(opts_, std::move(job.line), body, err, {std::move(idAttr)}));
  }

  void emit(std::vector<std::string> parts) {
    std::lock_guard<std::mutex> lock(outMu_);
    for (const std::string& p : parts) {
      if (!writeLocked(p)) return;
    }
  }

  // Writes part of a line; outMu_ is held. False once the output has failed.
  bool writeLocked(std::string_view bytes) {
    if (outBroken_) return false;
    errno = 0;
    if (out_.Write(bytes)) return true;
    outBroken_ = true;
    err_.Write("palimbra: cannot write response: write /dev/stdout: " + errnoText(errno ? errno : EIO) + "\n");
    // A caller that stopped reading learns of it from the exit status;
    // the requests still running have nobody to answer.
    if (opts_.process) std::_Exit(2);
    {
      std::lock_guard<std::mutex> state(mu_);
      outFailed_ = true;
    }
    room_.notify_one();
    return false;
  }

  const cliOptions& opts_;
  Sink& out_;
  Sink& err_;
  const size_t limit_;
  std::vector<std::unique_ptr<Worker>> workers_;

  std::mutex mu_;
  std::condition_variable room_;  // the reader waits for room, Finish for the end
  bool readerWaits_ = false;
  size_t readerNeeds_ = 0;  // the size of the line it waits to hand on
  std::vector<Worker*> idle_;
  bool calling_ = false;  // a worker has been woken and has not yet looked at the queue
  std::deque<Job> queue_;
  size_t inFlight_ = 0;  // lines queued or running
  size_t bytes_ = 0;
  bool finishing_ = false;  // the reader is done; Finish waits for the end
  bool closing_ = false;
  bool outFailed_ = false;

  std::mutex outMu_;
  bool outBroken_ = false;
};

size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

int defaultConcurrency() {
  // translate spends its time waiting on a model endpoint, so more requests
  // than processors are worth running at once.
  return static_cast<int>(std::clamp<size_t>(4 * processors(), 4, 64));
}

}  // namespace

int serve(const cliOptions& opts, Source& in, Sink& out, Sink& err) {
  const int workers = opts.concurrency > 0 ? opts.concurrency : defaultConcurrency();
  // Every worker may hold one model connection per endpoint; they stay open
  // for the next request instead of a new connection and handshake each.
  provider::KeepConnections(static_cast<size_t>(workers));
  LockedSink lockedErr(err);
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (opts.process) {
    // A heap per worker, up to the allocator's own bound of eight per
    // processor; beyond that workers share.
    SeparateThreadHeaps(std::min<size_t>(static_cast<size_t>(workers), 8 * processors()));
    KeepLargeBlocksMapped();
    installStopHandlers();
    // Only the reader takes the stop signals, so that they interrupt its read.
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
  }
  int status = 0;
  {
    Service service(opts, out, lockedErr, workers);
    if (opts.process) pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    std::vector<char> chunk(kReadChunk);
    std::string pending;
    bool discarding = false;
    bool open = true;
    auto stopped = [&] { return opts.process && gStopSignal.load(); };
    while (open && !stopped()) {
      errno = 0;
      ssize_t got = in.Read(chunk.data(), chunk.size());
      if (got < 0) {
        lockedErr.Write("palimbra: cannot read request: read /dev/stdin: " + errnoText(errno ? errno : EIO) + "\n");
        status = 2;
        break;
      }
      if (got == 0 || stopped()) break;
      std::string_view data(chunk.data(), static_cast<size_t>(got));
      while (!data.empty() && open) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (!discarding) {
          if (pending.size() + piece.size() > kMaxLineBytes) {
            // The rest of this line is read and dropped, never held.
            discarding = true;
            pending = std::string();
          } else {
            // A long line gets room for the longest at once: doubling would
            // copy it again at each step and free blocks it no longer needs.
            if (pending.size() + piece.size() > kLargeRequestBytes && pending.capacity() < kMaxLineBytes) {
              pending.reserve(kMaxLineBytes);
            }
            pending.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        if (stopped()) {
          open = false;
          break;
        }
        Job job{std::move(pending), discarding};
        pending = std::string();
        discarding = false;
        open = service.Submit(std::move(job));
      }
    }
    // The last line may lack its newline; a signal drops the partial one.
    if (open && status == 0 && !stopped() && (discarding || !pending.empty())) {
      service.Submit(Job{std::move(pending), discarding});
    }
    if (!service.Finish(stopped())) status = 2;
  }
  return status;
}

}  // namespace palimbra::cli
