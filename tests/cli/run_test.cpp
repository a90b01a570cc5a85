/*
 * Runs the command line's Main in memory and compares the exit status and the bytes on both output
 * streams with what clients of the program rely on. Arguments, standard input and environment go
 * in through RunMain, which hands back an Outcome; expected failure text is built by Failure.
 * Status 0 goes with an answered request, version text or help, 1 with a failure answered as JSON
 * on standard output, and 2 with a bad command line, an unreadable request file or a response that
 * cannot be encoded. The last two tests skip Main and call handle and write directly.
 */
#include "cli/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/logging.h"
#include "json/reader.h"

namespace palimbra::cli {
namespace {

// Compared byte for byte, so member order, the absence of blanks and the final newline are all
// part of the expectation. A version bump has to be made here and also in the pretty text, the log
// line and the --version checks below.
const char kHandshake[] =
    "{\"success\":true,\"protocol\":\"1.2\",\"op\":\"version\",\"version\":\"1.2.4\","
    "\"backends\":[\"elasticsearch\",\"mongo\",\"mysql\",\"opensearch\",\"sql\"]}\n";

// What one call of Main left behind. Keeping the two streams apart lets a test show that
// diagnostics never leak into the response.
struct Outcome {
  int status;
  std::string out;
  std::string err;
  size_t stdin_left;  // bytes of stdin the cycle did not read
};

// Main gets the environment as a lookup function, so the process's real variables play no part. A
// name absent from env gives nullopt while one mapped to "" gives an empty string; the log level
// tests use both.
Outcome RunMain(const std::vector<std::string>& args, const std::string& input,
                std::map<std::string, std::string> env = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = Main(args, in, out, err, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // Stream buffer iterators read the buffer itself and ignore the stream's eof and fail flags, so
  // the count is right even after Main has run into the end of input.
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {status, out.str(), err.str(), rest.size()};
}

// The message goes in as it stands, so callers pass it already encoded as JSON, quotes included;
// op and code are quoted here but not escaped. An empty op drops the key altogether: Failure("",
// "X", "\"m\"") gives {"success":false,"protocol":"1.2","code":"X","message":"m"} and a newline.
std::string Failure(std::string_view op, std::string_view code, std::string_view message) {
  std::string s = "{\"success\":false,\"protocol\":\"1.2\",";
  if (!op.empty()) s += "\"op\":\"" + std::string(op) + "\",";
  return s + "\"code\":\"" + std::string(code) + "\",\"message\":" + std::string(message) + "}\n";
}

// The statement of a large list is written out after generation has
// succeeded, never before: a failure found after the list leaves nothing of
// a success on standard output, on any back end. Without the failing
// comparison the same list comes back whole.
TEST(RunTest, GenerationFailureAfterALargeListWritesOnlyTheFailure) {
  std::string list = "[";
  // The comma goes before every number but the first, giving 0,1,...,199999 with no trailing
  // comma, which JSON would reject.
  for (int i = 0; i < 200000; ++i) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  // Stops inside the children array: the "}}" after the list closes only the value and its
  // comparison. Either late or tail can follow, and tail's "]}}" then closes children, filter and
  // ast before adding the back end.
  const std::string head =
      R"({"op":"generate","config":{"entity":"t","backends":{"sql":{"table":"t"},"mongo":{"collection":"t"},)"
      R"("elasticsearch":{"index":"t"},"opensearch":{"index":"t"}},"fields":[{"name":"id","type":"number"},)"
      R"({"name":"at","type":"date"}],"policy":{"maxListLength":-1}},"ast":{"version":"1.0","entity":"t",)"
      R"("filter":{"type":"logical","op":"AND","children":[{"type":"comparison","field":"id","operator":"in",)"
      R"("value":{"kind":"array","v":)" +
      list + "}}";
  // The leading comma makes this a second child, placed after the list so that the list is
  // generated first. 900000 years ahead cannot be written with a four-digit year, so resolving the
  // date fails.
  const std::string late =
      R"(,{"type":"comparison","field":"at","operator":"after","value":{"kind":"relative_date","unit":"year","amount":900000}})";
  // The message names the resolved year, so the expected text depends on the clock: a run in 2030
  // expects 902030. The time is floored to days because year_month_day converts from whole days.
  const int year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())).year());
  for (const std::string backend : {"sql", "mysql", "mongo", "elasticsearch", "opensearch"}) {
    const std::string tail = R"(]}},"backend":")" + backend + R"("})";
    Outcome failed = RunMain({}, head + late + tail);
    EXPECT_EQ(failed.status, 1) << backend;
    // The two search back ends report errors under one shared label; the others use their own
    // name.
    const std::string word =
        backend == "elasticsearch" || backend == "opensearch" ? "elasticsearch/opensearch" : backend;
    // Comparing the whole output, not searching in it, is what shows that no part of a success
    // came before the failure.
    EXPECT_EQ(failed.out,
              Failure("generate", "GENERATE_FAILED",
                      "\"" + word + ": relative date resolves to the year " + std::to_string(year + 900000) +
                          ", outside the years 0000 to 9999 that an RFC 3339 timestamp can express\""))
        << backend;

    Outcome ok = RunMain({}, head + tail);
    EXPECT_EQ(ok.status, 0) << backend;
    auto doc = json::Parse(ok.out);
    ASSERT_TRUE(doc.has_value()) << backend;
    EXPECT_TRUE(doc->Find("success")->AsBool()) << backend;
    // For these two back ends the list's values come back in args, one for each number, so the
    // size shows that nothing was cut off.
    if (backend == "sql" || backend == "mysql") {
      EXPECT_EQ(doc->Find("args")->size(), 200000u) << backend;
    }
  }
}

TEST(RunTest, HandshakeAndItsVariants) {
  // Trailing white space, an upper-case key, a null config and nonsense in the other known fields
  // must all leave the answer unchanged: version does not check what it does not use.
  const char* handshakes[] = {
      "{\"op\":\"version\"}",
      "{\"op\":\"version\"}\n\n  \t\r\n",
      "{\"OP\":\"version\"}",
      "{\"op\":\"version\",\"config\":{\"bogus\":true},\"ast\":{\"version\":\"9\",\"entity\":\"x\"},"
      "\"query\":\"q\",\"backend\":\"nope\",\"scope\":{\"a\":[1,2]},\"options\":{\"maxRepairs\":-5}}",
      "{\"op\":\"version\",\"config\":null}",
  };
  for (const char* req : handshakes) {
    Outcome o = RunMain({}, req);
    EXPECT_EQ(o.status, 0) << req;
    EXPECT_EQ(o.out, kHandshake) << req;
    EXPECT_EQ(o.err, "") << req;
  }
}

TEST(RunTest, FailuresAreWrittenWithStatusOne) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An empty op in the expected text marks a failure found before the op was known. The unknown
  // field "x" is one such case although the request names an op, while trailing content is noticed
  // after decoding and so keeps "version". A null request is answered like {}.
  const Case cases[] = {
      {"", Failure("", "INVALID_REQUEST",
                   "\"empty request: expected one JSON object on stdin, e.g. {\\\"op\\\":\\\"version\\\"}\"")},
      {"{\"op\":\"Version\"}",
       Failure("Version", "UNKNOWN_OP",
               "\"unknown op \\\"Version\\\" (expected one of: translate, generate, validate, version)\"")},
      {"{}", Failure("", "INVALID_REQUEST",
                     "\"request is missing \\\"op\\\" (expected one of: translate, generate, validate, version)\"")},
      {"null", Failure("", "INVALID_REQUEST",
                       "\"request is missing \\\"op\\\" (expected one of: translate, generate, validate, version)\"")},
      {"{\"op\":\"translate\"}",
       Failure("translate", "INVALID_REQUEST", "\"op \\\"translate\\\" requires a \\\"config\\\" object\"")},
      {"[]", Failure("", "INVALID_REQUEST", "\"field \\\"\\\" must be a object, got array\"")},
      {"{\"op\":\"version\"}}",
       Failure("version", "INVALID_REQUEST",
               "\"request carries trailing content after the JSON object; send exactly one object per invocation\"")},
      {"{\"op\":\"version\",\"x\":1}",
       Failure("", "INVALID_REQUEST", "\"request is not valid JSON: json: unknown field \\\"x\\\"\"")},
  };
  for (const auto& c : cases) {
    for (bool pretty : {false, true}) {
      Outcome o = RunMain(pretty ? std::vector<std::string>{"--pretty"} : std::vector<std::string>{}, c.in);
      EXPECT_EQ(o.status, 1) << c.in;
      EXPECT_EQ(o.err, "") << c.in;
      if (!pretty) {
        EXPECT_EQ(o.out, c.out) << c.in;
      } else {
        auto a = json::Parse(o.out);
        auto b = json::Parse(c.out);
        // Must be an ASSERT: the next line dereferences both values.
        ASSERT_TRUE(a && b) << o.out;
        EXPECT_EQ(*a, *b);
        // Equal values with different text show that --pretty changed the layout and nothing else.
        EXPECT_NE(o.out, c.out);
      }
    }
  }
}

TEST(RunTest, PrettyHandshake) {
  // One dash or two, and a bare flag or one with a true value, all mean the same.
  for (const char* flag : {"--pretty", "-pretty", "--pretty=true", "-pretty=1"}) {
    Outcome o = RunMain({flag}, "{\"op\":\"version\"}");
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out,
              "{\n"
              "  \"success\": true,\n"
              "  \"protocol\": \"1.2\",\n"
              "  \"op\": \"version\",\n"
              "  \"version\": \"1.2.4\",\n"
              "  \"backends\": [\n"
              "    \"elasticsearch\",\n"
              "    \"mongo\",\n"
              "    \"mysql\",\n"
              "    \"opensearch\",\n"
              "    \"sql\"\n"
              "  ]\n"
              "}\n")
        << flag;
  }
  EXPECT_EQ(RunMain({"--pretty=false"}, "{\"op\":\"version\"}").out, kHandshake);
}

// Size must be at least body.size(): the subtraction is unsigned, and a smaller size would wrap to
// a huge count that append refuses with an exception. For the 16-byte handshake request and the
// exact limit it adds 33554416 characters.
std::string Padded(std::string body, size_t size, char pad) {
  body.append(size - body.size(), pad);
  return body;
}

TEST(RunTest, SizeLimitBoundary) {
  const size_t limit = 33554432;
  const std::string too_big = Failure("", "INVALID_REQUEST", "\"request exceeds the 33554432 byte limit\"");

  // Exactly the limit: white space after the object.
  Outcome at = RunMain({}, Padded("{\"op\":\"version\"}", limit, ' '));
  EXPECT_EQ(at.status, 0);
  EXPECT_EQ(at.out, kHandshake);

  // Exactly the limit: a long query string.
  std::string head = "{\"op\":\"version\",\"query\":\"";
  // The 2 leaves room for the closing quote and brace: 25 bytes of head, 33554405 of x and 2 more
  // make exactly 33554432.
  std::string query_req = head + std::string(limit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(query_req.size(), limit);
  Outcome long_query = RunMain({}, query_req);
  EXPECT_EQ(long_query.status, 0);
  EXPECT_EQ(long_query.out, kHandshake);

  // One byte more, whatever the content.
  for (char pad : {' ', '\n', 'x'}) {
    Outcome over = RunMain({}, Padded("{\"op\":\"version\"}", limit + 1, pad));
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, too_big);
    EXPECT_EQ(over.err, "");
  }
  // Much more: reading stops one byte past the limit.
  Outcome far = RunMain({}, Padded("{\"op\":\"version\"}", limit + 100000, ' '));
  EXPECT_EQ(far.out, too_big);
  // The one extra byte read is what tells a request over the limit from one exactly at it. Of
  // limit + 100000 bytes, limit + 1 are taken and 99999 remain.
  EXPECT_EQ(far.stdin_left, 100000u - 1);
}

TEST(RunTest, NoDiagnosticsByDefault) {
  // One request that succeeds and two that fail, since a failure must not write diagnostics
  // unasked either.
  for (const char* req : {"{\"op\":\"version\"}", "{\"op\":\"validate\"}", "x"}) {
    EXPECT_EQ(RunMain({}, req).err, "") << req;
    // An empty variable counts as not set, and below, the flag's "off" wins over the variable's
    // "debug".
    EXPECT_EQ(RunMain({}, req, {{"PALIMBRA_LOG_LEVEL", ""}}).err, "") << req;
    EXPECT_EQ(RunMain({"--log-level", "off"}, req, {{"PALIMBRA_LOG_LEVEL", "debug"}}).err, "") << req;
  }
}

// The keys of each JSON line on stderr, with the line parsed.
std::vector<json::Value> Lines(const std::string& err) {
  std::vector<json::Value> out;
  std::istringstream s(err);
  std::string line;
  while (std::getline(s, line)) {
    auto v = json::Parse(line);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. A line that
    // does not parse fails the test here and is left out of the result.
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// Keeps the order members() gives, so the comparison below checks the order of the keys as well as
// their names.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.first);
  return keys;
}

TEST(RunTest, DebugHandshakeLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string request;
    std::string request_id;  // expected; empty: no request_id key
  };
  // The flag beats the variable, which beats options.logLevel. Level names ignore case and
  // surrounding blanks, and a blank variable counts as unset. Blanks and non-ASCII bytes are
  // dropped from the request id: "r 1 \xc3\xa9" becomes "r1", and an id with nothing left loses
  // its key.
  const Case cases[] = {
      {{"--log-level", "debug"}, {}, "{\"op\":\"version\"}", ""},
      {{"--log-level=DEBUG"}, {{"PALIMBRA_LOG_LEVEL", "off"}}, "{\"op\":\"version\"}", ""},
      {{},
       {{"PALIMBRA_LOG_LEVEL", " debug "}},
       "{\"op\":\"version\",\"options\":{\"requestId\":\"abc/DEF:1.2_x-y\"}}",
       "abc/DEF:1.2_x-y"},
      {{},
       {{"PALIMBRA_LOG_LEVEL", "  "}},
       "{\"op\":\"version\",\"options\":{\"logLevel\":\"debug\",\"requestId\":\"r 1 \xc3\xa9\"}}",
       "r1"},
      {{"-log-level", "debug"}, {}, "{\"op\":\"version\",\"options\":{\"requestId\":\" \xc3\xa9 \"}}", ""},
  };
  const std::regex time_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  for (const auto& c : cases) {
    Outcome o = RunMain(c.args, c.request, c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kHandshake);
    auto lines = Lines(o.err);
    ASSERT_EQ(lines.size(), 1u) << o.err;
    const json::Value& l = lines[0];
    // The optional request_id sits between version and component, so the list is built in steps.
    std::vector<std::string> want_keys = {"time", "level", "msg", "library", "language", "version"};
    if (!c.request_id.empty()) want_keys.push_back("request_id");
    want_keys.push_back("component");
    want_keys.push_back("operation");
    EXPECT_EQ(Keys(l), want_keys) << o.err;
    EXPECT_TRUE(std::regex_match(l.Find("time")->str(), time_re)) << l.Find("time")->str();
    EXPECT_EQ(l.Find("level")->str(), "DEBUG");
    EXPECT_EQ(l.Find("msg")->str(), "handshake answered");
    EXPECT_EQ(l.Find("library")->str(), "palimbra");
    EXPECT_EQ(l.Find("language")->str(), "c++");
    EXPECT_EQ(l.Find("version")->str(), "1.2.4");
    if (!c.request_id.empty()) {
      EXPECT_EQ(l.Find("request_id")->str(), c.request_id);
    }
    EXPECT_EQ(l.Find("component")->str(), "cli");
    EXPECT_EQ(l.Find("operation")->str(), "version");
  }
  // Above debug the handshake writes nothing.
  EXPECT_EQ(RunMain({"--log-level", "info"}, "{\"op\":\"version\"}").err, "");
}

TEST(RunTest, UnknownLogLevelIsAnInvalidRequest) {
  const std::string expected = " (expected one of: off, error, warn, info, debug)";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string request;
    std::string message;
  };
  // A bad level in a stronger source is an error even when a weaker one holds a valid level; it is
  // not passed over. The message names the source at fault and quotes the value untrimmed, as " x
  // " shows.
  const Case cases[] = {
      {{"--log-level", "verbose"},
       {{"PALIMBRA_LOG_LEVEL", "debug"}},
       "{\"op\":\"version\"}",
       "--log-level: unknown log level \"verbose\"" + expected},
      {{},
       {{"PALIMBRA_LOG_LEVEL", "loud"}},
       "{\"op\":\"version\",\"options\":{\"logLevel\":\"debug\"}}",
       "PALIMBRA_LOG_LEVEL: unknown log level \"loud\"" + expected},
      {{},
       {},
       "{\"op\":\"version\",\"options\":{\"logLevel\":\" x \"}}",
       "options.logLevel: unknown log level \" x \"" + expected},
  };
  for (const auto& c : cases) {
    Outcome o = RunMain(c.args, c.request, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    auto v = json::Parse(o.out);
    ASSERT_TRUE(v.has_value()) << o.out;
    EXPECT_EQ(v->Find("op")->str(), "version");
    EXPECT_EQ(v->Find("code")->str(), "INVALID_REQUEST");
    EXPECT_EQ(v->Find("message")->str(), c.message);
  }
  // A request that cannot be decoded is answered before the level is looked at.
  Outcome o = RunMain({"--log-level", "verbose"}, "x");
  EXPECT_EQ(o.out, Failure("", "INVALID_REQUEST",
                           "\"request is not valid JSON: invalid character 'x' looking for beginning of value\""));
}

// A request file on disk that lasts as long as the object, so it must outlive the RunMain calls
// that are given its path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/palimbra-run-test-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Main opens it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RunTest, RequestFile) {
  TempFile f("{\"op\":\"version\"}\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--request", f.path()}, std::vector<std::string>{"-request=" + f.path()}}) {
    Outcome o = RunMain(args, "this stdin is not read");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kHandshake);
    // All 22 bytes are still there, so standard input was not touched.
    EXPECT_EQ(o.stdin_left, std::string("this stdin is not read").size());
  }
  const std::string missing = "/nonexistent-dir/palimbra-request.json";
  Outcome o = RunMain({"--request", missing}, "{\"op\":\"version\"}");
  // With no request in hand there is nothing to answer as JSON: the reason goes to standard error
  // as plain text and standard output stays empty.
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "palimbra: cannot read request file: open " + missing + ": " + "no such file or directory\n");
}

TEST(RunTest, Flags) {
  // --version prints the version without reading a request.
  for (const char* flag : {"--version", "-version", "--version=true"}) {
    Outcome o = RunMain({flag}, "{\"op\":\"version\"}");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "1.2.4\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.stdin_left, std::string("{\"op\":\"version\"}").size());
  }
  // Help: usage on stderr, status 0.
  for (const char* flag : {"-h", "--help"}) {
    Outcome o = RunMain({flag}, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("read the JSON request from this file instead of stdin"), std::string::npos);
    EXPECT_NE(o.err.find("print the binary version and exit"), std::string::npos);
    EXPECT_NE(o.err.find("indent the JSON response (for humans; SDKs do not set this)"), std::string::npos);
    EXPECT_NE(o.err.find("structured JSON diagnostics on stderr: off | error | warn | info | debug (default off; "
                         "also settable with PALIMBRA_LOG_LEVEL or the request's options.logLevel)"),
              std::string::npos);
  }
  // Bad flags: usage on stderr, status 2, nothing on stdout.
  const std::string usage = RunMain({"-h"}, "").err;
  // In turn: an unknown flag, a value that is not a boolean, a missing value, one dash too many,
  // and a number other than those accepted as a boolean.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--pretty=maybe"},
        std::vector<std::string>{"--request"}, std::vector<std::string>{"---pretty"},
        std::vector<std::string>{"--version=2"}}) {
    Outcome o = RunMain(args, "{\"op\":\"version\"}");
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find(usage), std::string::npos) << o.err;
    EXPECT_GT(o.err.size(), usage.size()) << args[0];  // says what was wrong first
  }
  EXPECT_NE(RunMain({"--bogus"}, "").err.find("-bogus"), std::string::npos);
}

TEST(RunTest, HandleAnswersTheHandshakeAlone) {
  Request req;
  req.Op = "version";
  // A string where an object belongs: handle must answer version without looking at the
  // configuration.
  req.Config = json::Value::String("not a configuration");
  req.Query = "anything";
  Response r = handle(failure::Context(), discardLogger(), req);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Op, "version");
  EXPECT_EQ(r.Version, "1.2.4");
  EXPECT_EQ(r.Backends, (std::vector<std::string>{"elasticsearch", "mongo", "mysql", "opensearch", "sql"}));
  EXPECT_EQ(r.Code, "");
}

TEST(RunTest, WriteStatusAndEncodingFailure) {
  std::ostringstream out, err;
  Response ok;
  ok.Success = true;
  // The return value becomes the exit status and follows Success, whichever layout is chosen.
  EXPECT_EQ(write(out, err, false, ok), 0);
  EXPECT_EQ(write(out, err, true, ok), 0);
  Response bad = errorResponse("validate", outcome::Code::Internal, "m");
  EXPECT_EQ(write(out, err, false, bad), 1);
  EXPECT_EQ(write(out, err, true, bad), 1);
  EXPECT_EQ(err.str(), "");

  Response nan;
  nan.Success = true;
  // JSON has no form for NaN, so encoding fails after the response was built as a success. A fixed
  // INTERNAL failure without an op takes its place, so the reader still gets one JSON object, and
  // status 2 sets this apart from an ordinary failure.
  nan.Args = {json::Value::Number(std::nan(""))};
  // Fresh streams, since out already holds the four responses written above.
  std::ostringstream out2, err2;
  EXPECT_EQ(write(out2, err2, false, nan), 2);
  EXPECT_EQ(err2.str(), "palimbra: cannot encode response: json: unsupported value: NaN\n");
  EXPECT_EQ(
      out2.str(),
      "{\"success\":false,\"protocol\":\"1.2\",\"code\":\"INTERNAL\",\"message\":\"response could not be encoded\"}\n");
}

}  // namespace
}  // namespace palimbra::cli
