// End-to-end checks of the real executable: the process boundary (stdin,
// files, exit status, the stack the request runs on) is what the in-process
// tests cannot see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"

namespace {

// The exact bytes of a version response, with the final newline and the backends in alphabetical
// order. Whole outputs are compared with it, so a new version number or backend must be entered
// here too.
const char kHandshake[] =
    "{\"success\":true,\"protocol\":\"1.2\",\"op\":\"version\",\"version\":\"1.2.4\","
    "\"backends\":[\"elasticsearch\",\"mongo\",\"mysql\",\"opensearch\",\"sql\"]}\n";

// Reads byte for byte through stream buffer iterators, which do not skip white space. A file that
// cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
      // quote and opens it again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Each test gets its own temporary directory, where stdin, stdout and stderr are plain files.
// Every run overwrites the same names, so Exec copies the results into its Run before another one
// starts. Exec goes through the shell; ExecToFd spawns the binary directly so that standard output
// can be a descriptor the test chose.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PALIMBRA_BIN");
    // Skipping leaves SetUp before dir_ is set. TearDown still runs afterwards, which is why it
    // checks for an empty directory name.
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "PALIMBRA_BIN is not set (run through ctest)";
    bin_ = bin;
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char tmpl[] = "/tmp/palimbra-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + ShellQuote(dir_)).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& content) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before a process is started to read it.
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  struct Run {
    // Remains -1 when the command did not end with a normal exit, a value no real exit status can
    // take.
    int status = -1;
    std::string out;
    std::string err;
  };

  // Runs the binary with `args` and `input` on stdin; `env` entries are
  // NAME=value words for env(1). PALIMBRA_LOG_LEVEL is cleared unless set here.
  // With `stack_kb`, the process starts with a stack of that size.
  Run Exec(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env = {},
           int stack_kb = 0) {
    WriteFile("stdin", input);
    // ulimit counts in kilobytes, and the limit set in the shell is inherited by the binary. The
    // && stops the command if the limit cannot be set, so the binary never runs with a different
    // stack than the one requested.
    std::string cmd = stack_kb > 0 ? "ulimit -s " + std::to_string(stack_kb) + " && " : "";
    // env removes the variable before it applies the NAME=value words, so a test can still set
    // PALIMBRA_LOG_LEVEL itself while a value from the developer's own shell has no effect.
    cmd += "env -u PALIMBRA_LOG_LEVEL";
    for (const auto& e : env) cmd += " " + ShellQuote(e);
    cmd += " " + ShellQuote(bin_);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    cmd += " <" + ShellQuote(Path("stdin")) + " >" + ShellQuote(Path("stdout")) + " 2>" + ShellQuote(Path("stderr"));
    int raw = std::system(cmd.c_str());
    Run r;
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = ReadFile(Path("stdout"));
    r.err = ReadFile(Path("stderr"));
    return r;
  }

  // Runs the binary with `input` on stdin and standard output on `out_fd`;
  // returns the exit status (or 128 + signal) and standard error.
  std::pair<int, std::string> ExecToFd(const std::vector<std::string>& args, const std::string& input, int out_fd) {
    WriteFile("stdin", input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, Path("stdin").c_str(), O_RDONLY, 0);
    // Copies the caller's descriptor onto the child's standard output. The parent's own copy stays
    // open, and closing it remains the caller's job.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with SIGPIPE at its default action, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    // Without this flag posix_spawn ignores the signal set given above, and the child would
    // inherit an ignored SIGPIPE from the test process.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words{bin_};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside words, so that vector must not change or go away
    // before the spawn. The list ends with a null pointer, as argv requires.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin_.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so rc itself is turned into
    // text.
    if (rc != 0) return {-1, std::strerror(rc)};
    int raw = 0;
    waitpid(pid, &raw, 0);
    int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, ReadFile(Path("stderr"))};
  }

  std::string bin_;
  std::string dir_;
};

// Writing to /dev/full fails with "no space left on device". Status 2 must win over the status the
// response would have had, so a request that succeeds (0) and one that fails (1) both end in 2.
TEST_F(ProcessTest, UnwritableResponseExitsTwo) {
  const std::string failing = "{\"op\":\"Version\"}";  // a failure response (status 1 when written)
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const std::string& req : {std::string("{\"op\":\"version\"}"), failing}) {
    auto [status, err] = ExecToFd({}, req, full);
    EXPECT_EQ(status, 2) << req;
    EXPECT_EQ(err, "palimbra: cannot write response: write /dev/stdout: no space left on device\n") << req;
  }
  auto [vstatus, verr] = ExecToFd({"--version"}, "", full);
  EXPECT_EQ(vstatus, 2);
  ::close(full);

  // A reader that has gone away: no death by SIGPIPE, a status of 2.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The read end was closed before the spawn. Were it still open anywhere, the pipe would have a
  // reader, the short response would fit in its buffer and the write would succeed.
  auto [pstatus, perr] = ExecToFd({"--pretty"}, "{\"op\":\"version\"}", fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(pstatus, 2);
  EXPECT_EQ(perr, "palimbra: cannot write response: write /dev/stdout: broken pipe\n");
}

TEST_F(ProcessTest, HandshakeOnStdin) {
  Run r = Exec({}, "{\"op\":\"version\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHandshake);
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, RequestFile) {
  WriteFile("req.json", "{\"op\":\"version\"}");
  // With --request the file alone decides the answer; invalid text on stdin shows that it is not
  // consulted.
  Run r = Exec({"--request", Path("req.json")}, "garbage that is never read");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHandshake);
  EXPECT_EQ(r.err, "");

  // A valid request waits on stdin here, yet a missing file is still an error with nothing on
  // stdout: there is no fall back to stdin.
  Run missing = Exec({"--request", Path("missing.json")}, "{\"op\":\"version\"}");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "palimbra: cannot read request file: open " + Path("missing.json") + ": " + "no such file or directory\n");
}

TEST_F(ProcessTest, VersionHelpAndBadFlags) {
  Run v = Exec({"--version"}, "");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "1.2.4\n");
  EXPECT_EQ(v.err, "");

  // Requested help is a success but is written to standard error, leaving standard output free for
  // responses.
  Run h = Exec({"-h"}, "");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, "");
  EXPECT_NE(h.err.find("print the binary version and exit"), std::string::npos);
  EXPECT_NE(h.err.find("-log-level"), std::string::npos);

  Run bad = Exec({"--frobnicate"}, "{\"op\":\"version\"}");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("frobnicate"), std::string::npos);
  // A bad flag prints the same help text as -h along with its complaint, so the output of the
  // earlier run serves as the expected part.
  EXPECT_NE(bad.err.find(h.err), std::string::npos);
}

TEST_F(ProcessTest, PrettyAndExitStatuses) {
  Run ok = Exec({"--pretty"}, "{\"op\":\"version\"}");
  EXPECT_EQ(ok.status, 0);
  // The first 22 characters reach one space into the third line, enough to show the two-space
  // indent without fixing the entire layout.
  EXPECT_EQ(ok.out.substr(0, 22), "{\n  \"success\": true,\n ");
  auto parsed = palimbra::json::Parse(ok.out);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *palimbra::json::Parse(kHandshake));

  // An op that differs in letter case is unknown. The failure still comes as JSON on stdout, with
  // status 1 in both layouts, unlike the flag and file errors that give 2 and no output.
  for (bool pretty : {false, true}) {
    Run fail = Exec(pretty ? std::vector<std::string>{"--pretty"} : std::vector<std::string>{}, "{\"op\":\"Version\"}");
    EXPECT_EQ(fail.status, 1);
    auto v = palimbra::json::Parse(fail.out);
    ASSERT_TRUE(v.has_value()) << fail.out;
    EXPECT_EQ(v->Find("code")->str(), "UNKNOWN_OP");
    EXPECT_FALSE(v->Find("success")->AsBool());
  }
}

TEST_F(ProcessTest, DiagnosticsFromTheEnvironment) {
  Run quiet = Exec({}, "{\"op\":\"version\"}");
  EXPECT_EQ(quiet.err, "");
  Run loud = Exec({}, "{\"op\":\"version\",\"options\":{\"requestId\":\"req-9\"}}", {"PALIMBRA_LOG_LEVEL=debug"});
  EXPECT_EQ(loud.status, 0);
  // Logging at debug must not alter the response, so stdout is compared byte for byte while the
  // diagnostic line is read from stderr.
  EXPECT_EQ(loud.out, kHandshake);
  ASSERT_FALSE(loud.err.empty());
  EXPECT_EQ(loud.err.back(), '\n');
  auto line = palimbra::json::Parse(loud.err);
  ASSERT_TRUE(line.has_value()) << loud.err;
  EXPECT_EQ(line->Find("msg")->str(), "handshake answered");
  EXPECT_EQ(line->Find("request_id")->str(), "req-9");
}

TEST_F(ProcessTest, HostileNestingIsAnsweredNotFatal) {
  // A filter nested close to the reader's limit: decoded, walked and answered.
  const size_t levels = 4990;
  // Each NOT adds an object and its children array, two JSON levels. 4990 of them make 9980, and
  // the request, the ast and the leaf bring it to 9983, just under the limit of 10000.
  std::string deep = "{\"op\":\"version\",\"ast\":{\"version\":\"1.0\",\"entity\":\"e\",\"filter\":";
  for (size_t i = 0; i < levels; ++i) deep += "{\"type\":\"logical\",\"op\":\"NOT\",\"children\":[";
  deep += "{\"type\":\"comparison\"}";
  for (size_t i = 0; i < levels; ++i) deep += "]}";
  deep += "}}";
  Run ok = Exec({}, deep);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, kHandshake);

  // Far beyond it: a clear coded answer.
  std::string arrays = "{\"op\":\"version\",\"config\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Run too_deep = Exec({}, arrays);
  EXPECT_EQ(too_deep.status, 1) << too_deep.err;
  EXPECT_EQ(too_deep.out,
            "{\"success\":false,\"protocol\":\"1.2\",\"code\":\"INVALID_REQUEST\","
            "\"message\":\"request is not valid JSON: nesting exceeds the limit of 10000 levels\"}\n");
  EXPECT_EQ(too_deep.err, "");
}

TEST_F(ProcessTest, FiltersAtTheNestingLimitRunOnASmallStack) {
  // As deep as the reader allows: the request, its tree, two JSON levels per
  // condition and the leaf. Every walk (decoding, validation, scope, SQL,
  // explanation, encoding, release) must fit an ordinary or a small stack.
  const size_t levels = (10000 - 5) / 2;
  // Here levels is 9995 / 2 = 4997, giving 9994 JSON levels; the request, the ast, the leaf and
  // its value object raise that to 9998.
  std::string filter;
  for (size_t i = 0; i < levels; ++i) filter += R"({"type":"logical","op":"NOT","children":[)";
  filter += R"({"type":"comparison","field":"a","operator":"equals","value":{"kind":"number","v":1}})";
  for (size_t i = 0; i < levels; ++i) filter += "]}";
  // The negative maxFilterNodes lets the 4998 filter nodes pass the policy. The query sets no
  // limit, so the 7 seen in the explanation and the SQL comes from maxLimit.
  const std::string config = R"({"entity":"e","fields":[{"name":"a","type":"number"},{"name":"s","type":"string"}],)"
                             R"("policy":{"maxFilterNodes":-1},"defaults":{"maxLimit":7}})";
  // Stack sizes in kilobytes: 8 MiB, the usual default on Linux, and a far smaller 256 KiB that
  // per-level recursion through this filter would quickly use up.
  for (int stack_kb : {8192, 256}) {
    for (std::string op : {"generate", "validate"}) {
      for (std::string backend : {"sql", "mysql"}) {
        std::string req =
            R"({"op":")" + op + R"(","backend":")" + backend + R"(","config":)" + config +
            R"(,"scope":{"s":"x"},"options":{"scopeInAst":true},"ast":{"version":"1.0","entity":"e","filter":)" +
            filter + "}}";
        Run r = Exec({}, req, {}, stack_kb);
        ASSERT_EQ(r.status, 0) << stack_kb << " " << op << " " << backend << ": " << r.err << r.out.substr(0, 300);
        auto v = palimbra::json::Parse(r.out);
        ASSERT_TRUE(v.has_value());
        const std::string& explain = v->Find("explain")->str();
        // Only generate applies the scope.
        const std::string tail = op == "generate" ? ", limited to 7 result(s). Always scoped to s equals \"x\"."
                                                  : ", limited to 7 result(s).";
        EXPECT_TRUE(explain.ends_with(tail)) << explain.substr(explain.size() - 80);
        if (op == "generate") {
          const std::string& sql = v->Find("sql")->str();
          EXPECT_TRUE(sql.ends_with(" LIMIT 7")) << sql.substr(sql.size() - 40);
          // One argument is the leaf's number and the other is the scope's "x", which shows that
          // the scope condition reached the SQL as a bound value.
          EXPECT_EQ(v->Find("args")->items().size(), 2u);
        }
      }
    }
  }
}

TEST_F(ProcessTest, SizeLimitOnStdin) {
  // 32 MiB, that is 32 * 1024 * 1024 bytes. The limit counts all input, padding included: exactly
  // this many bytes pass, and a single added space is refused although it means nothing in JSON.
  const size_t limit = 33554432;
  std::string at = "{\"op\":\"version\"}";
  at.resize(limit, '\n');
  Run ok = Exec({}, at);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, kHandshake);

  at.push_back(' ');
  Run over = Exec({}, at);
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out,
            "{\"success\":false,\"protocol\":\"1.2\",\"code\":\"INVALID_REQUEST\","
            "\"message\":\"request exceeds the 33554432 byte limit\"}\n");
}

}  // namespace
