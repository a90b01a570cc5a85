// A scripted model endpoint on 127.0.0.1 for client tests. It knows no
// dialect: every POST, whatever its path, is recorded (path, headers, body)
// and answered with the next scripted reply, so the same fake serves the
// chat-completions and the messages clients; a gate (model_dialects.h) adds
// one dialect's door checks where a test needs them. Replies may be delayed to
// exercise time limits; delays end early when the server stops, so a test
// never waits for a reply nobody reads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace palimbra::testsupport {

struct ScriptedReply {
  ScriptedReply(int status = 200, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {},
                std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                std::string contentType = "application/json")
      : Status(status),
        Body(std::move(body)),
        Headers(std::move(headers)),
        Delay(delay),
        ContentType(std::move(contentType)) {}

  int Status;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::milliseconds Delay;
  std::string ContentType;
};

struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  bool HasHeader(std::string_view name) const { return Header(name) != nullptr; }
  // The first value of a header, matched without regard to ASCII case.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return &v;
      }
    }
    return nullptr;
  }
};

// Runs each accepted connection on a thread pool, counting them, so tests
// can tell a kept connection from a new one per request.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(std::atomic<size_t>& accepted, size_t threads) : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    ++accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override { pool_.on_idle(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<size_t>& accepted_;
};

// How long the fake keeps an idle connection open, and for how many
// requests; the library's defaults (5 s, 5 requests) suit one-shot clients.
struct KeepAlive {
  size_t MaxRequests = 5;
  time_t IdleSeconds = 5;
};

class FakeModelServer {
 public:
  explicit FakeModelServer(KeepAlive keepAlive = {}) {
    // A kept-alive connection holds its thread while idle: room for every
    // client the tests run at once.
    server_.new_task_queue = [this] { return new CountingQueue(accepted_, 16); };
    server_.set_keep_alive_max_count(keepAlive.MaxRequests);
    server_.set_keep_alive_timeout(keepAlive.IdleSeconds);
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake model server: no free port on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeModelServer() { Stop(); }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Replies in order, one per request; after the last, Fallback answers.
  void Script(std::vector<ScriptedReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : replies) queue_.push_back(std::move(r));
  }
  void Push(ScriptedReply r) { Script({std::move(r)}); }
  void SetFallback(ScriptedReply r) {
    std::lock_guard<std::mutex> lock(mu_);
    fallback_ = std::move(r);
  }
  // Checked before the script: a request the gate answers is recorded but
  // consumes no scripted reply, as a real service turns away a request at
  // its door before any model sees it.
  using Gate = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;
  void SetGate(Gate g) {
    std::lock_guard<std::mutex> lock(mu_);
    gate_ = std::move(g);
  }

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  // Connections accepted so far.
  size_t ConnectionCount() const { return accepted_.load(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::unique_lock<std::mutex> lock(mu_);
      RecordedRequest rec{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) rec.Headers.emplace_back(k, v);
      std::optional<ScriptedReply> turnedAway;
      if (gate_) turnedAway = gate_(rec);
      requests_.push_back(std::move(rec));
      if (turnedAway) {
        reply = std::move(*turnedAway);
      } else if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else {
        reply = fallback_;
      }
      if (reply.Delay.count() > 0) cv_.wait_for(lock, reply.Delay, [this] { return stopping_; });
    }
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
    res.set_content(reply.Body, reply.ContentType);
  }

  std::atomic<size_t> accepted_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<ScriptedReply> queue_;
  ScriptedReply fallback_{500, R"({"error":{"message":"fake model server: no scripted reply left"}})"};
  std::vector<RecordedRequest> requests_;
  Gate gate_;
};

}  // namespace palimbra::testsupport
