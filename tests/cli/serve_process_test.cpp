// The service mode of the real executable: byte identity with the one-shot
// program, answers out of order, malformed lines, signals, an unwritable
// standard output, and model connections kept across requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/fake_model_server.h"

// POSIX leaves it to the program to declare this variable. It stays outside the namespace so that
// it names the C library's own variable.
extern char** environ;

namespace palimbra::cli {
namespace {

using testsupport::FakeModelServer;
using testsupport::KeepAlive;
using testsupport::ScriptedReply;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string and no error, so callers have to notice
// missing content themselves.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The macro must expand to a string. The examples, training requests and fuzz sources are looked
// up below this directory.
const std::string kSource = PALIMBRA_SOURCE_DIR;

// A chat-completions reply whose content is `tree`.
ScriptedReply Chat(const std::string& tree, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  // The tree is JSON text carried as a string inside JSON, so it has to be quoted and escaped
  // first: {"a":1} is sent as "{\"a\":1}".
  std::string quoted;
  json::AppendString(quoted, tree);
  return ScriptedReply(
      200, R"({"choices":[{"message":{"role":"assistant","content":)" + quoted + R"(},"finish_reason":"stop"}]})", {},
      delay);
}

// Serves both as the model's answer in Chat and as the ready-made ast in kGenerate.
const std::string kTree =
    R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"status","operator":"equals",)"
    R"("value":{"kind":"string","v":"paid"}}})";

// With maxRetries at 0 a translate leads to one model request, which the tests that count requests
// depend on. The base URL is pasted in without escaping. The options member appears just for a
// positive timeout.
std::string TranslateRequest(const std::string& baseURL, int timeoutMs = 0) {
  std::string r = R"({"op":"translate","query":"paid orders","config":{"entity":"orders",)"
                  R"("model":{"provider":"vllm","baseURL":")" +
                  baseURL +
                  R"(","model":"m","maxRetries":0},)"
                  R"("backends":{"sql":{"table":"orders"}},"fields":[{"name":"status","type":"string"}]})";
  if (timeoutMs > 0) r += R"(,"options":{"timeoutMs":)" + std::to_string(timeoutMs) + "}";
  return r + "}";
}

// Must stay below kTree: both are built at start-up in the order of their definitions, and this
// one copies the other.
const std::string kGenerate = R"({"op":"generate","config":{"entity":"orders","backends":{"sql":{"table":"orders"}},)"
                              R"("fields":[{"name":"status","type":"string"}]},"ast":)" +
                              kTree + "}";

// The id is raw JSON, so a string id is passed with its quotes, as in "\"slow\"", and a number
// without. The request must hold no line break, because the newline ends the envelope.
std::string Envelope(const std::string& id, const std::string& request) {
  return R"({"id":)" + id + R"(,"request":)" + request + "}\n";
}

// One answer line split into its three members, as the service writes them.
struct Answer {
  // Raw JSON text as received; a string id keeps its quotes.
  std::string id;
  int exit = -1;
  std::string response;
  // When the reader thread received the chunk that completed the line.
  Clock::time_point at;
};

// Cuts the text instead of parsing it, so the response keeps its exact bytes. For
// {"id":7,"exit":0,"response":{}} the exit key is found at 7, the id is the one character at 6,
// the status digit is at 15, the response key starts at 16, and the response is the 31 - 16 - 12 -
// 1 = 2 characters from 28.
bool SplitAnswer(const std::string& line, Answer& a) {
  const std::string head = R"({"id":)";
  const std::string exitKey = R"(,"exit":)";
  const std::string respKey = R"(,"response":)";
  if (!line.starts_with(head) || !line.ends_with("}")) return false;
  // The first match is the envelope's own key: quotes inside a string id are escaped and cannot
  // form it, and the response comes later.
  size_t e = line.find(exitKey);
  // Ensures that the digit and the whole response key lie inside the line before they are read.
  if (e == std::string::npos || e + exitKey.size() + 1 + respKey.size() > line.size()) return false;
  a.id = line.substr(head.size(), e - head.size());
  char c = line[e + exitKey.size()];
  // Accepts a single digit from 0 to 2. A second digit would fail the next check, which expects
  // the response key right after the first.
  if (c < '0' || c > '2') return false;
  a.exit = c - '0';
  size_t r = e + exitKey.size() + 1;
  if (line.compare(r, respKey.size(), respKey) != 0) return false;
  a.response = line.substr(r + respKey.size(), line.size() - r - respKey.size() - 1);
  return true;
}

// `palimbra --serve` with pipes on its three streams (or a given fd for
// standard output); a thread collects the answer lines as they arrive.
class ServeProcess {
 public:
  // Starts the service and the threads that read its output. With outFd given, that descriptor
  // becomes the child's standard output and no answers are collected; the caller still has to
  // close its own copy.
  ServeProcess(const std::string& bin, const std::vector<std::string>& args, int outFd = -1) {
    // The -1 values mark a pipe that was never made, which the checks further down rely on.
    int in[2], out[2] = {-1, -1}, err[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input pipe; with that
    // open it would never see end of file. The copies made by dup2 below do not carry the flag, so
    // the child keeps its three streams.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (outFd < 0 && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outFd >= 0 ? outFd : out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t deflt;
    sigemptyset(&deflt);
    // SetUp ignores SIGPIPE in the test process, and an ignored signal stays ignored across exec.
    // Resetting these three starts the service with the default dispositions.
    sigaddset(&deflt, SIGPIPE);
    sigaddset(&deflt, SIGTERM);
    sigaddset(&deflt, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    // Without this flag the signal set above has no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words{bin, "--serve"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so that vector must not change from here until
    // the spawn. The same goes for env below.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // Drops a level exported by the surrounding shell, since several tests expect stderr to stay
      // empty or to hold nothing but their own message.
      if (!std::string_view(*e).starts_with("PALIMBRA_LOG_LEVEL=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(err[1]);
    // The parent must give up its copies of the child's ends. While a write end is open here, the
    // readers get no end of file and the joins in Wait would hang.
    if (out[1] >= 0) ::close(out[1]);
    // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
    if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
    in_ = in[1];
    // The thread takes over the descriptor and closes it when done. Draining output on separate
    // threads lets a test send many megabytes in one call; otherwise both sides could block on
    // full pipes.
    if (out[0] >= 0) outReader_ = std::thread([this, fd = out[0]] { collect(fd, true); });
    errReader_ = std::thread([this, fd = err[0]] { collect(fd, false); });
  }
  // Matters when a failed assertion leaves a test early: the child is killed so that Wait cannot
  // block, and the threads are joined, since destroying a joinable thread would end the test
  // program. After a completed Wait there is nothing left to do.
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // False when the service stopped reading.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The service's resident size in KiB, from /proc (0 when unreadable).
  long ResidentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
  }

  // The exit status (128 + signal when killed).
  int Wait() {
    // Once the process has been reaped, here or in EndsWithin, the stored status is returned.
    // Otherwise the call blocks, so the input has to be closed or a signal sent beforehand: the
    // CloseInput below runs after the process has already ended.
    if (pid_ <= 0) return status_;
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    // A process killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    CloseInput();
    // The readers stop at end of file, which follows the end of the process. After these joins the
    // collected lines and diagnostics are complete.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }
  // Waits up to `limit` for the process to end by itself.
  bool EndsWithin(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int raw = 0;
      // Returns 0 while the process is still running, so the loop sleeps and asks again. Once it
      // is reaped, the same clean-up as in Wait follows, and a later Wait gives the stored status.
      // On a timeout the process is left running for the destructor to kill.
      pid_t p = waitpid(pid_, &raw, WNOHANG);
      if (p == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        CloseInput();
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Returns a copy made under the lock, because the reader thread may append while the caller
  // walks through the list.
  std::vector<std::pair<std::string, Clock::time_point>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // A line that cannot be split is reported but still added, so the number of answers matches the
  // number of lines. The order is that of arrival.
  std::vector<Answer> Answers() {
    std::vector<Answer> out;
    for (auto& [line, at] : Lines()) {
      Answer a;
      a.at = at;
      EXPECT_TRUE(SplitAnswer(line, a)) << line.substr(0, 500);
      EXPECT_TRUE(json::Parse(line).has_value()) << line.substr(0, 500);
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  // Body of both reader threads: with answers set it cuts the stream into lines, otherwise it
  // gathers stderr unchanged. It runs until end of file or a read error.
  void collect(int fd, bool answers) {
    // Holds the unfinished end of a line between reads. The chunks "a\nb" and "c\n" give the line
    // "a" first and then "bc".
    std::string partial;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Taken before the lock, so waiting for it does not shift the arrival time. Lines completed
      // by the same chunk share one time.
      auto now = Clock::now();
      std::lock_guard<std::mutex> lock(mu_);
      if (!answers) {
        err_.append(buf, static_cast<size_t>(n));
        continue;
      }
      partial.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.emplace_back(partial.substr(start, nl - start), now);
      }
      partial.erase(0, start);
    }
    // Output that ends without a newline is kept with a marker. The marker makes SplitAnswer
    // refuse the line, so Answers reports it instead of losing it.
    if (answers && !partial.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(partial + "<no newline>", Clock::now());
    }
    ::close(fd);
  }

  // Holds -1 before the spawn and after the process has been reaped, which keeps Wait and the
  // destructor from waiting or signalling twice.
  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1;
  std::thread outReader_, errReader_;
  // Guards lines_ and err_, which the reader threads fill while the test reads them.
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::string err_;
};

class ServeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PALIMBRA_BIN");
    // Skipping here also skips the test body, but TearDown still runs. That is why it checks dir_
    // before removing anything.
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "PALIMBRA_BIN is not set (run through ctest)";
    bin_ = bin;
    // A service that ended early must fail a write, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/palimbra-serve-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The one-shot program's stdout and exit status for `request`.
  std::pair<std::string, int> OneShot(const std::string& request) {
    // The temporary stream is closed at the end of this statement, so the request is on disk
    // before the program opens it.
    std::ofstream(dir_ + "/req", std::ios::binary) << request;
    std::string cmd = "env -u PALIMBRA_LOG_LEVEL '" + bin_ + "' <'" + dir_ + "/req' >'" + dir_ + "/out' 2>/dev/null";
    int raw = std::system(cmd.c_str());
    int status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return {ReadFile(dir_ + "/out"), status};
  }

  std::string bin_;
  std::string dir_;
};

// A request as one line: JSON allows no raw line break inside a string, so
// turning each into a blank changes no token and no offset.
std::string OneLine(std::string doc) {
  std::replace(doc.begin(), doc.end(), '\n', ' ');
  std::replace(doc.begin(), doc.end(), '\r', ' ');
  return doc;
}

// Looks at one directory without descending; an empty ext accepts any file. Sorting is needed
// because the iteration order is unspecified, and the request numbers in failure messages should
// mean the same file on each run.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& ext = "") {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && (ext.empty() || e.path().extension() == ext)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The configuration a generate fuzz target wraps its seeds in, read from
// the target's source so the requests are the ones the target builds.
std::string FuzzConfig(const std::string& target) {
  std::string src = ReadFile(kSource + "/fuzz/" + target + "_fuzzer.cpp");
  const std::string open = "kConfig = R\"(";
  size_t a = src.find(open);
  // If the opening marker is missing, a is npos and this search finds nothing either, so both
  // cases end in the empty result. A source holding kConfig = R"({"a":1})"; gives {"a":1}.
  size_t b = src.find(")\";", a);
  if (a == std::string::npos || b == std::string::npos) return "";
  return src.substr(a + open.size(), b - a - open.size());
}

// Every request the tests send the one-shot program: the examples, the
// benchmark's training requests, the request target's seeds and the
// generate targets' seeds as those targets complete them, one per back end.
std::vector<std::string> KnownRequests(const std::string& modelBase) {
  std::vector<std::string> out;
  for (const std::string& dir :
       {kSource + "/examples", kSource + "/bench/training", kSource + "/fuzz/corpus/request"}) {
    for (const std::string& f : FilesIn(dir)) {
      std::string doc = ReadFile(f);
      // The translate example names a local model server; the fake stands in.
      const std::string local = "http://127.0.0.1:8000/v1";
      if (size_t at = doc.find(local); at != std::string::npos) doc.replace(at, local.size(), modelBase + "/v1");
      out.push_back(OneLine(doc));
    }
  }
  // Each seed becomes one request per back end listed: two for generate, one for generate_mongo
  // and two for generate_search.
  const std::vector<std::pair<std::string, std::vector<std::string>>> targets = {
      {"generate", {"sql", "mysql"}},
      {"generate_mongo", {"mongo"}},
      {"generate_search", {"elasticsearch", "opensearch"}}};
  for (const auto& [target, backends] : targets) {
    auto config = json::Parse(FuzzConfig(target));
    EXPECT_TRUE(config) << target;
    if (!config) continue;
    for (const std::string& f : FilesIn(kSource + "/fuzz/corpus/" + target)) {
      auto doc = json::Parse(ReadFile(f));
      // Seeds that are not JSON objects cannot be completed into a request and are passed over.
      if (!doc || !doc->IsObject()) continue;
      json::Value req = std::move(*doc);
      req.Set("op", json::Value::String("generate"));
      // A config or scope that the seed brings along is kept; the defaults fill in what is absent.
      // The op, in contrast, is set in each case.
      if (req.Find("config") == nullptr) req.Set("config", *config);
      if (req.Find("scope") == nullptr) {
        json::Value scope = json::Value::Object();
        scope.Add("tenant_id", json::Value::String("acme"));
        req.Set("scope", std::move(scope));
      }
      for (const std::string& backend : backends) {
        // The same request object is used for each back end, so this relies on Set replacing the
        // value from the previous pass.
        req.Set("backend", json::Value::String(backend));
        if (auto text = json::Encode(req)) out.push_back(*text);
      }
    }
  }
  return out;
}

// Relative dates resolve against the clock of the moment ("90 days ago"
// keeps the time of day), so the instants they become are the one part of a
// response that two runs of one request do not share: instants whose time
// of day is within ten minutes of now are masked.
std::string WithoutClockInstants(const std::string& response) {
  static const std::regex kInstant(R"(\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)(\.\d{1,9})?Z)");
  // Seconds since midnight UTC, the same scale as the instants, which end in Z.
  const long now = static_cast<long>(std::time(nullptr) % 86400);
  std::string out;
  // Marks how far the response has been copied to the result.
  auto last = response.cbegin();
  for (std::sregex_iterator it(response.begin(), response.end(), kInstant), end; it != end; ++it) {
    const std::smatch& m = *it;
    long at = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
    long apart = std::labs(at - now);
    // Measures the distance around the clock, so midnight does not split close times. At 00:03:00
    // (180) an instant of 23:58:00 (86280) is 86100 apart one way and 300 the other, so it is
    // masked. One further away than 600 seconds stays, and last is not moved, so its text is
    // copied with the next piece.
    if (std::min(apart, 86400 - apart) > 600) continue;
    out.append(last, m[0].first);
    out += "<now>";
    last = m[0].second;
  }
  out.append(last, response.cend());
  return out;
}

TEST_F(ServeProcessTest, ResponsesAreByteIdenticalToOneShot) {
  FakeModelServer model;
  model.SetFallback(Chat(kTree));
  std::vector<std::string> requests = KnownRequests(model.BaseURL());
  // Guards against a moved or empty directory, which would let the comparison pass with hardly
  // anything compared.
  ASSERT_GE(requests.size(), 40u);
  std::vector<std::pair<std::string, int>> want;
  for (const std::string& r : requests) want.push_back(OneShot(r));

  // Each request three times, shuffled, in one process.
  std::vector<size_t> order;
  // The number doubles as envelope id, and its remainder gives the request: with 40 requests, ids
  // 5, 45 and 85 all carry request 5.
  for (size_t i = 0; i < requests.size() * 3; ++i) order.push_back(i);
  // A fixed seed, so a failing order comes back on the next run.
  std::shuffle(order.begin(), order.end(), std::mt19937(24));
  ServeProcess svc(bin_, {});
  std::string input;
  for (size_t k : order) input += Envelope(std::to_string(k), requests[k % requests.size()]);
  ASSERT_TRUE(svc.Send(input));
  svc.CloseInput();
  ASSERT_EQ(svc.Wait(), 0) << svc.Err();
  EXPECT_EQ(svc.Err(), "");
  std::vector<Answer> answers = svc.Answers();
  ASSERT_EQ(answers.size(), order.size());
  std::map<size_t, int> seen;
  for (const Answer& a : answers) {
    size_t k = std::stoul(a.id);
    ++seen[k];
    const auto& [out, status] = want[k % requests.size()];
    // The one-shot program ends its output with a newline that the response inside an envelope
    // lacks, so it is added before comparing.
    EXPECT_EQ(WithoutClockInstants(a.response + "\n"), WithoutClockInstants(out))
        << "request " << k % requests.size() << ": " << requests[k % requests.size()].substr(0, 300);
    EXPECT_EQ(a.exit, status) << "request " << k % requests.size();
  }
  // Together with the answer count above, this proves that each id was answered exactly once.
  EXPECT_EQ(seen.size(), order.size());
}

// The translate's reply is held until every generate after it has been
// answered (at most a minute), so however slow the machine (a sanitizer
// build under load), a generate that waited for it would never arrive.
TEST_F(ServeProcessTest, SlowTranslateDoesNotHoldBackLaterLines) {
  FakeModelServer model;
  model.Push(Chat(kTree, std::chrono::milliseconds(60000)));
  ServeProcess svc(bin_, {});
  std::string input = Envelope("\"slow\"", TranslateRequest(model.BaseURL()));
  for (int i = 0; i < 1000; ++i) input += Envelope(std::to_string(i), kGenerate);
  auto start = Clock::now();
  ASSERT_TRUE(svc.Send(input));
  svc.CloseInput();
  while (svc.LineCount() < 1000 && Clock::now() - start < std::chrono::seconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto generated = Clock::now() - start;
  ASSERT_EQ(svc.LineCount(), 1000u) << "the generates did not all come back while the translate was held";
  // On a fast machine the generates can all be answered before the
  // translate's first model call (which loads the HTTP library) arrives.
  while (model.RequestCount() == 0 && Clock::now() - start < std::chrono::seconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(model.RequestCount(), 1u);
  // Ends the hold: the translate is answered now, last.
  model.Stop();
  ASSERT_EQ(svc.Wait(), 0) << svc.Err();
  std::vector<Answer> answers = svc.Answers();
  ASSERT_EQ(answers.size(), 1001u);
  EXPECT_EQ(answers.back().id, "\"slow\"");
  for (size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i].exit, 0) << answers[i].response;
  RecordProperty("generates_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(generated).count()));
}

TEST_F(ServeProcessTest, MalformedLinesGetOneAnswerEachAndTheRestIsUnaffected) {
  const auto [version, versionStatus] = OneShot(R"({"op":"version"})");
  const auto [generated, generateStatus] = OneShot(kGenerate);
  ASSERT_EQ(versionStatus, 0);
  ASSERT_EQ(generateStatus, 0);
  struct Bad {
    const char* name;
    std::string line;
    std::string id;  // "null" when none could be read
  };
  // The id is echoed when it could be read before the fault, as in the truncated line. The
  // oversized line carries 34 << 20 = 35651584 query characters and gets null although its id
  // comes first.
  const std::vector<Bad> bad = {
      {"blank", "", "null"},
      {"white space", " \t ", "null"},
      {"not JSON", "GET / HTTP/1.1", "null"},
      {"not an object", R"(["id",1])", "null"},
      {"unusable id", R"({"id":true,"request":{"op":"version"}})", "null"},
      {"no id", R"({"request":{"op":"version"}})", "null"},
      {"truncated after the id", R"({"id":"t","request":{"op":"vers)", "\"t\""},
      {"invalid UTF-8", "{\"id\":\"u8\",\"request\":{\"op\":\"version\",\"query\":\"\xc0\xaf\"}}", "\"u8\""},
      {"over the line limit",
       R"({"id":"big","request":{"op":"version","query":")" + std::string(34 << 20, 'q') + "\"}}", "null"},
  };
  ServeProcess svc(bin_, {"--concurrency", "3"});
  std::string input;
  // Puts each bad line between two good ones, so damage to a neighbour on either side would show.
  // The good ids are strings such as "v0" and plain numbers, which the loop below uses to tell the
  // kinds apart.
  for (size_t i = 0; i < bad.size(); ++i) {
    input += Envelope("\"v" + std::to_string(i) + "\"", R"({"op":"version"})");
    input += bad[i].line + "\n";
    input += Envelope(std::to_string(i), kGenerate);
  }
  ASSERT_TRUE(svc.Send(input));
  svc.CloseInput();
  ASSERT_EQ(svc.Wait(), 0) << svc.Err();
  std::vector<Answer> answers = svc.Answers();
  // Nine bad lines make 27 answers: blank and unreadable lines get one too.
  ASSERT_EQ(answers.size(), bad.size() * 3);
  std::map<std::string, int> rejected;
  for (const Answer& a : answers) {
    if (a.id.starts_with("\"v")) {
      EXPECT_EQ(a.exit, 0);
      EXPECT_EQ(a.response + "\n", version);
    } else if (!a.id.empty() && a.id[0] >= '0' && a.id[0] <= '9') {
      EXPECT_EQ(a.exit, 0);
      EXPECT_EQ(a.response + "\n", generated);
    } else {
      // A faulty envelope gives 2, unlike a refused request, for which the one-shot program exits
      // with 1.
      EXPECT_EQ(a.exit, 2) << a.response;
      auto doc = json::Parse(a.response);
      ASSERT_TRUE(doc) << a.response;
      EXPECT_EQ(doc->Find("success")->AsBool(), false);
      EXPECT_EQ(doc->Find("code")->str(), "INVALID_REQUEST") << a.response;
      ++rejected[a.id];
    }
  }
  std::map<std::string, int> want;
  // Counts per id, since answers may come in any order: seven for null and one each for "t" and
  // "u8".
  for (const Bad& b : bad) ++want[b.id];
  EXPECT_EQ(rejected, want);
}

// The one worker is busy, so the generates sent after the translate wait
// in the queue (or, if not read yet, in the pipe): they have not started
// when the signal comes, and get no answer, also once the worker is free.
TEST_F(ServeProcessTest, StopSignalsFinishWhatIsInFlight) {
  for (int sig : {SIGTERM, SIGINT}) {
    FakeModelServer model;
    model.Push(Chat(kTree, std::chrono::milliseconds(2000)));
    ServeProcess svc(bin_, {"--concurrency", "1"});
    ASSERT_TRUE(svc.Send(Envelope("1", TranslateRequest(model.BaseURL()))));
    for (int i = 0; i < 200 && model.RequestCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(model.RequestCount(), 1u);
    ASSERT_TRUE(svc.Send(Envelope("2", kGenerate) + Envelope("3", kGenerate)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    svc.Signal(sig);
    // Standard input stays open: the signal alone ends the service, once
    // the translate in flight is answered.
    ASSERT_TRUE(svc.EndsWithin(std::chrono::seconds(20))) << strsignal(sig);
    EXPECT_EQ(svc.Wait(), 0) << strsignal(sig) << svc.Err();
    std::vector<Answer> answers = svc.Answers();
    ASSERT_EQ(answers.size(), 1u) << strsignal(sig);
    EXPECT_EQ(answers[0].id, "1");
    EXPECT_EQ(answers[0].exit, 0) << answers[0].response;
  }
}

TEST_F(ServeProcessTest, UnwritableOutputExitsTwoAtOnce) {
  FakeModelServer model;
  // A translate held far longer than the test waits: the exit must not wait for it.
  model.SetFallback(Chat(kTree, std::chrono::milliseconds(30000)));
  // On Linux each write to this device fails with "no space left on device", which makes the
  // failure certain.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ServeProcess svc(bin_, {}, full);
  ::close(full);
  ASSERT_TRUE(svc.Send(Envelope("1", TranslateRequest(model.BaseURL()))));
  for (int i = 0; i < 200 && model.RequestCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = Clock::now();
  // The version request is answered without the model, so its answer is the first write to hit the
  // full device while the translate is still held.
  svc.Send(Envelope("2", R"({"op":"version"})"));
  ASSERT_TRUE(svc.EndsWithin(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(svc.Wait(), 2);
  EXPECT_EQ(svc.Err(), "palimbra: cannot write response: write /dev/stdout: no space left on device\n");
}

TEST_F(ServeProcessTest, DiagnosticsNameTheEnvelope) {
  ServeProcess svc(bin_, {"--log-level", "info"});
  std::string input = Envelope("\"a\"", kGenerate) + Envelope("7", R"({"op":"nope"})");
  ASSERT_TRUE(svc.Send(input));
  svc.CloseInput();
  // One of the two requests fails, yet the service exits with 0: a failed request shows in its own
  // answer, not in the status of the process.
  ASSERT_EQ(svc.Wait(), 0);
  std::map<std::string, std::vector<std::string>> messagesById;
  std::string err = svc.Err();
  size_t start = 0;
  for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto doc = json::Parse(err.substr(start, nl - start));
    ASSERT_TRUE(doc) << err;
    const json::Value* id = doc->Find("envelope_id");
    ASSERT_NE(id, nullptr) << err.substr(start, nl - start);
    // A string id is used without quotes and a number by its literal text, so the two envelopes
    // are found under "a" and "7".
    messagesById[id->IsString() ? id->str() : id->literal()].push_back(doc->Find("msg")->str());
  }
  // Holds just when stderr ended with a newline, so no partial line was left unexamined.
  EXPECT_EQ(start, err.size()) << err;
  ASSERT_EQ(messagesById.size(), 2u) << err;
  // Looks at the last message of each envelope, as others may be logged before it.
  EXPECT_EQ(messagesById["a"].back(), "request completed") << err;
  EXPECT_EQ(messagesById["7"].back(), "request failed") << err;
}

// What a heavy request held comes back once it is answered, from whichever
// heap held it. A request under a megabyte can hold tens of megabytes while
// it runs (60,000 scope keys naming no field: about 60 MB). A configuration
// of 240,000 fields with a select, sent to a worker that had served small
// requests one at a time, frees its records in small blocks that the
// allocator gathers at the end of that worker's own heap: 10 MB stayed
// there after every run until that end was given back too (after the scope
// keys, or with a filter instead of the select, the layout happened to give
// it back). A sanitizer's quarantine keeps freed memory on purpose, so the
// figure means nothing there.
TEST_F(ServeProcessTest, MemoryHeavyRequestsTookComesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory";
#endif
  std::string scope;
  for (int i = 0; i < 60000; ++i) scope += (i ? ",\"z" : "\"z") + std::to_string(100000 + i) + "\":\"x\"";
  std::string fields;
  for (int i = 0; i < 240000; ++i) {
    const std::string n = std::to_string(100000 + i);
    fields += (i ? ",{\"name\":\"field_" : "{\"name\":\"field_") + n + R"(","type":"string","synonyms":["alias_)" + n +
              R"("],"description":")" + std::string(40, 'd') + "\"}";
  }
  const std::string ast = R"("ast":{"version":"1.0","entity":"orders","select":["field_100001"]})";
  struct Heavy {
    const char* name;
    std::string request;
  };
  const std::vector<Heavy> heavy = {
      {"many fields",
       R"({"op":"validate","config":{"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":[)" + fields +
           "]}," + ast + "}"},
      {"scope keys", R"({"op":"generate","config":{"entity":"orders","backends":{"sql":{"table":"orders"}},)"
                     R"("fields":[{"name":"status","type":"string"}]},"ast":{"entity":"orders"},"scope":{)" +
                         scope + "}}"},
  };
  ASSERT_LT(heavy[1].request.size(), size_t{1} << 20);
  ServeProcess svc(bin_, {"--concurrency", "2"});
  size_t sent = 0;
  auto answered = [&] {
    auto until = Clock::now() + std::chrono::seconds(60);
    while (svc.LineCount() < sent && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return svc.LineCount() == sent;
  };
  // Warm: the code the heavy requests run is mapped in by small ones.
  const std::string small =
      R"({"op":"validate","config":{"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":[)"
      R"({"name":"field_100001","type":"string","synonyms":["a"],"description":"d"}]},)" +
      ast + "}";
  // One at a time, as a quiet service sees them: the heavy requests then
  // run in the heap that served them, many fields first.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(svc.Send(Envelope(std::to_string(sent++), i % 2 ? small : kGenerate)));
    ASSERT_TRUE(answered());
  }
  for (const Heavy& h : heavy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = svc.ResidentKiB();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 3; ++i) {
      ++sent;
      ASSERT_TRUE(svc.Send(Envelope("\"heavy\"", h.request)));
      ASSERT_TRUE(answered()) << h.name;
      // Memory goes back after the answer is written; give the worker a
      // moment. Every run must give it back, not just a later one.
      long after = 0;
      for (int j = 0; j < 100; ++j) {
        after = svc.ResidentKiB();
        if (after - before < 4096) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_LT(after - before, 4096) << h.name << " run " << i + 1 << ": resident " << before << " KiB before, "
                                      << after << " KiB after";
    }
  }
  for (const Answer& a : svc.Answers()) EXPECT_EQ(a.exit, 0) << a.response.substr(0, 300);
  svc.CloseInput();
  EXPECT_EQ(svc.Wait(), 0) << svc.Err();
}

TEST_F(ServeProcessTest, ModelConnectionsAreKeptAcrossRequests) {
  FakeModelServer model(KeepAlive{1000, 30});
  model.SetFallback(Chat(kTree));
  const int concurrency = 4;
  ServeProcess svc(bin_, {"--concurrency", std::to_string(concurrency)});
  std::string input;
  for (int i = 0; i < 200; ++i) input += Envelope(std::to_string(i), TranslateRequest(model.BaseURL()));
  ASSERT_TRUE(svc.Send(input));
  svc.CloseInput();
  ASSERT_EQ(svc.Wait(), 0) << svc.Err();
  std::vector<Answer> answers = svc.Answers();
  ASSERT_EQ(answers.size(), 200u);
  for (const Answer& a : answers) EXPECT_EQ(a.exit, 0) << a.response;
  EXPECT_EQ(model.RequestCount(), 200u);
  EXPECT_GE(model.ConnectionCount(), 1u);
  // One connection per request running at the same time is the upper bound. Opening a new one for
  // each translate would give 200 instead of at most 4.
  EXPECT_LE(model.ConnectionCount(), static_cast<size_t>(concurrency));
}

}  // namespace
}  // namespace palimbra::cli
