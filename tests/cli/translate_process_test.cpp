// translate through the real executable against a scripted model endpoint
// on the loopback interface: what the model is sent on every attempt, and
// the response for each way a conversation with the model can end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/load.h"
#include "json/reader.h"
#include "json/writer.h"
#include "planner/parse.h"
#include "support/fake_model_server.h"
#include "validate/validate.h"

namespace palimbra::cli {
namespace {

using testsupport::FakeModelServer;
using testsupport::ScriptedReply;

// Shared tail of the test config. Its single policy rule rejects a filter on email that has no
// filter on status beside it; the other replies are built to pass or fail against these three
// fields.
const std::string kFields =
    R"("backends":{"sql":{"table":"orders"}},)"
    R"("fields":[{"name":"tenant_id","type":"string","indexed":true},)"
    R"({"name":"status","type":"enum","values":["paid","shipped"],"indexed":true},)"
    R"({"name":"email","type":"string","indexed":true}],)"
    R"("policy":{"requires":[{"when":{"field":"email"},"requireAlsoOneOf":["status"],"message":"filter on status too"}]})";

// Passes parsing, validation and policy: status is declared, paid is in its enum list, and email
// is not touched.
const std::string kValid =
    R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// Parses, but the misspelled field is not declared, so it fails in validation rather than in
// parsing.
const std::string kInvalid =
    R"({"filter":{"type":"comparison","field":"stauts","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// The field is right but "lost" is outside the enum. Failing for another reason than kInvalid lets
// a test tell the last attempt's error from an earlier one.
const std::string kInvalid2 =
    R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"lost"}}})";
// Well formed and valid by type, yet it filters on email without status and so trips the rule in
// kFields.
const std::string kPolicy =
    R"({"filter":{"type":"comparison","field":"email","operator":"equals","value":{"kind":"string","v":"a@b.c"}}})";
// Given both for a bare {} and for an object holding just version and entity. Such replies are
// JSON, but they count as unparseable output, not as failed validation.
const std::string kEmptyQuery =
    "planner: model output not parseable: model returned an empty query (no filter, select, sort or paging); "
    "answer the question with an AST or decline with {\"unsupported\":\"<reason>\"}";
// Also the answer for an object that is opened and never closed.
const std::string kNoObject = "planner: model output not parseable: no JSON object found in model output";

// A chat-completions reply carrying `content`.
ScriptedReply Chat(const std::string& content, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  // The content is often JSON itself, so it has to be escaped, and AppendString supplies the
  // surrounding quotes too; the literals around it add none.
  std::string quoted;
  json::AppendString(quoted, content);
  return ScriptedReply(
      200,
      R"({"choices":[{"message":{"role":"assistant","content":)" + quoted +
          R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      {}, delay);
}

// maxRetries is 0 so that one attempt means one HTTP request, which the call counts in the tests
// depend on. The URL is inserted unescaped and must hold no quotes or backslashes.
std::string ConfigFor(const std::string& baseURL) {
  return R"({"entity":"orders","model":{"provider":"vllm","baseURL":")" + baseURL +
         R"(","model":"m-1","maxRetries":0},)" + kFields + "}";
}

// The text validation gives for a model tree, as the loop feeds it back.
std::string ValidationText(const std::string& reply) {
  // The address merely completes the config; no model call is made here.
  auto cfg = config::ParseConfig(ConfigFor("http://127.0.0.1:1"));
  // Setup failures come back as bracketed text, so they surface in the caller as a mismatch that
  // shows the cause.
  if (!cfg) return "<config: " + cfg.error().message() + ">";
  auto q = planner::ParseAST(reply, cfg->get());
  if (!q) return "<unparseable>";
  auto s = validate::Validate(*q, **cfg);
  return s ? "<valid>" : s.error().message();
}

std::string ParseFeedback(const std::string& feedback) {
  // The original request is repeated ahead of the error, so a repair prompt stands on its own. The
  // three hex escapes are the UTF-8 bytes of an em dash; the space after them ends the last
  // escape.
  return "Request: paid orders\n\nYour previous reply could not be parsed as JSON: " + feedback +
         "\nReturn exactly one JSON object and nothing else \xE2\x80\x94 no prose, no markdown fences, no trailing "
         "text.";
}
std::string ValidationFeedback(const std::string& feedback) {
  // Carries just the latest error: after a parse failure and then a validation failure, the third
  // message holds the validation text alone.
  return "Request: paid orders\n\nYour previous JSON failed validation: " + feedback + "\nReturn corrected JSON only.";
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added, and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which then fails as JSON in Translate.
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs the real binary through the shell, with its input and output in a temporary directory.
// GoogleTest builds a fresh fixture per test, so scripts and recorded requests do not carry over
// between tests.
class TranslateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PALIMBRA_BIN");
    // Skipping returns from SetUp before dir_ is set and the test body does not run, but TearDown
    // still does.
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "PALIMBRA_BIN is not set (run through ctest)";
    bin_ = bin;
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/palimbra-translate-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or mkdtemp failed; there is nothing to remove then.
    if (!dir_.empty()) std::system(("rm -rf " + ShellQuote(dir_)).c_str());
  }

  struct Run {
    // Stays -1 when the command could not be started or did not exit normally, so it matches
    // neither 0 nor 1.
    int status = -1;
    std::string out;
    std::string err;
    json::Value resp;
    // Wall time of the whole command, shell and process start included; bounds on it need slack.
    std::chrono::milliseconds took{0};
  };

  // `extra` is spliced into the request after the question.
  Run Translate(const std::string& extra, const std::vector<std::string>& args = {}, const std::string& baseURL = "") {
    // An empty baseURL selects the fixture's server. A non-empty extra must begin with a comma, as
    // in ,"options":{"maxRepairs":0}, because it follows the query member directly.
    std::string req = R"({"op":"translate","config":)" + ConfigFor(baseURL.empty() ? server_.BaseURL() : baseURL) +
                      R"(,"query":"paid orders")" + extra + "}";
    std::ofstream(dir_ + "/stdin", std::ios::binary) << req;
    // Drops any log level inherited from the caller's environment, which could otherwise change
    // what lands on stderr.
    std::string cmd = "env -u PALIMBRA_LOG_LEVEL " + ShellQuote(bin_);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    // The redirections truncate both files, so a second call in the same test does not see output
    // from the first.
    cmd +=
        " <" + ShellQuote(dir_ + "/stdin") + " >" + ShellQuote(dir_ + "/stdout") + " 2>" + ShellQuote(dir_ + "/stderr");
    auto start = std::chrono::steady_clock::now();
    int raw = std::system(cmd.c_str());
    Run r;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // system returns a wait status, not an exit code, and it has to be decoded before use.
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = ReadFile(dir_ + "/stdout");
    r.err = ReadFile(dir_ + "/stderr");
    auto v = json::Parse(r.out);
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns Run.
    EXPECT_TRUE(v) << r.out << r.err;
    if (v) r.resp = std::move(*v);
    return r;
  }

  // The user message of every request the model received, in order.
  std::vector<std::string> UserMessages() const {
    std::vector<std::string> out;
    for (const auto& req : server_.Requests()) {
      auto body = json::Parse(req.Body);
      if (!body || body->Find("messages") == nullptr) {
        // Odd requests leave a placeholder instead of being dropped, so the count and order still
        // line up with the calls made.
        out.push_back("<unreadable request>");
        continue;
      }
      const auto& msgs = body->Find("messages")->items();
      // Two messages are expected, the system prompt first and the user's text second.
      out.push_back(msgs.size() == 2 ? msgs[1].Find("content")->str() : "<not two messages>");
    }
    return out;
  }

  // A missing member and one of the wrong type look the same here, but both differ from a string
  // that is present and empty.
  static std::string Str(const json::Value& v, std::string_view key) {
    const json::Value* f = v.Find(key);
    return f != nullptr && f->IsString() ? f->str() : std::string("<absent>");
  }

  // Records requests for the whole test, across several Translate calls.
  FakeModelServer server_;
  std::string bin_;
  std::string dir_;
};

TEST_F(TranslateProcessTest, RepliesThatYieldATree) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // In the second case the first object must win: kPolicy on its own would end in a policy
  // violation, so success shows that it was ignored.
  const Case cases[] = {
      {"prose around a fenced block", "Sure! Here is the query:\n```json\n" + kValid + "\n```\nLet me know."},
      {"two objects", kValid + "\n" + kPolicy},
      {"bare object", kValid},
  };
  for (const Case& c : cases) {
    server_.Push(Chat(c.reply));
    // With no repairs allowed, a reply that is not understood fails outright instead of being
    // hidden by a later attempt.
    Run r = Translate(R"(,"options":{"maxRepairs":0,"includeRaw":true})");
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(Str(r.resp, "sql"), "SELECT * FROM orders WHERE status = $1") << c.name;
    // raw is the full reply, prose and fences included, not the extracted object.
    EXPECT_EQ(Str(r.resp, "raw"), c.reply) << c.name;
    // The member is left out, not set to 0, when the first attempt succeeds.
    EXPECT_EQ(r.resp.Find("repairAttempts"), nullptr) << c.name;
  }
  // Every request carried the system prompt and the plain question.
  for (const std::string& user : UserMessages()) EXPECT_EQ(user, "Request: paid orders");
}

TEST_F(TranslateProcessTest, RepairsSendTheExactFeedback) {
  const std::string invalidText = ValidationText(kInvalid);
  // Stops early if ValidationText returned one of its placeholders, which would make the
  // comparison below meaningless.
  ASSERT_TRUE(invalidText.find("stauts") != std::string::npos) << invalidText;
  // One parse failure and one validation failure, then success: both kinds draw on the same repair
  // budget.
  server_.Script({Chat("{\"version\":\"1.0\",\"entity\":\"orders\"}"), Chat(kInvalid), Chat(kValid)});
  Run r = Translate("");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.resp.Find("repairAttempts"), nullptr) << r.out;
  // Counts repairs, not calls: three requests minus the first.
  EXPECT_EQ(r.resp.Find("repairAttempts")->literal(), "2");
  EXPECT_EQ(UserMessages(), (std::vector<std::string>{"Request: paid orders", ParseFeedback(kEmptyQuery),
                                                      ValidationFeedback(invalidText)}));
}

TEST_F(TranslateProcessTest, EndingsAndTheirResponses) {
  const std::string invalid2Text = ValidationText(kInvalid2);
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string options;
    std::string code;
    std::string message;
    size_t calls;
  };
  // Empty options allow three attempts, the first plus two repairs. The kind of the last failure
  // picks the code, so prose followed by two invalid trees ends as VALIDATION_FAILED. A decline or
  // a policy violation ends the loop at once, and the decline reason is trimmed.
  const std::vector<Case> cases = {
      {"unclosed object, one attempt",
       {"{\"filter\":{\"type\":\"comparison\""},
       R"({"maxRepairs":0})",
       "MODEL_OUTPUT",
       "model returned unparseable output on all 1 attempt(s); last error: " + kNoObject,
       1},
      {"every attempt unparseable",
       {"no", "still no", "{}"},
       "{}",
       "MODEL_OUTPUT",
       "model returned unparseable output on all 3 attempt(s); last error: " + kEmptyQuery,
       3},
      {"last attempt invalid",
       {"prose", kInvalid, kInvalid2},
       "{}",
       "VALIDATION_FAILED",
       "translation failed validation after 3 attempt(s); last error: " + invalid2Text,
       3},
      {"decline",
       {R"({"unsupported":" no refund field "})"},
       "{}",
       "UNSUPPORTED_REQUEST",
       "request is not supported by this config: no refund field",
       1},
      {"decline on a repair",
       {kInvalid, R"({"unsupported":"no refund field"})"},
       "{}",
       "UNSUPPORTED_REQUEST",
       "request is not supported by this config: no refund field",
       2},
      {"policy is never repaired", {kPolicy}, "{}", "POLICY_VIOLATION", "filter on status too", 1},
  };
  // An extra call would meet the fake's fallback error and show up as a
  // transport failure.
  for (const Case& c : cases) {
    std::vector<ScriptedReply> script;
    for (const auto& reply : c.replies) script.push_back(Chat(reply));
    // The server's count runs on across cases, so the calls of one case are a difference.
    size_t before = server_.RequestCount();
    server_.Script(script);
    Run r = Translate(R"(,"options":)" + c.options);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(Str(r.resp, "code"), c.code) << c.name << "\n" << r.out;
    EXPECT_EQ(Str(r.resp, "message"), c.message) << c.name;
    EXPECT_EQ(server_.RequestCount() - before, c.calls) << c.name;
    const json::Value* details = r.resp.Find("details");
    const json::Value* policy = r.resp.Find("policyError");
    // Each extra member belongs to one code and must be absent under the others.
    EXPECT_EQ(details != nullptr, c.code == "VALIDATION_FAILED") << c.name;
    EXPECT_EQ(policy != nullptr, c.code == "POLICY_VIOLATION") << c.name;
    if (details != nullptr) {
      ASSERT_EQ(details->items().size(), 1u) << r.out;
      EXPECT_EQ(Str(details->items()[0], "message"), invalid2Text) << "details describe the last attempt";
    }
    if (policy != nullptr) {
      // A failed encoding turns into an empty string and so into a plain mismatch.
      EXPECT_EQ(json::Encode(*policy).value_or(""),
                R"({"field":"email","requireAlsoOneOf":["status"],"message":"filter on status too"})");
    }
  }
}

TEST_F(TranslateProcessTest, DeadlineDuringASlowReply) {
  server_.Push(Chat(kValid, std::chrono::milliseconds(5000)));
  Run r = Translate(R"(,"options":{"timeoutMs":300})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Str(r.resp, "code"), "TIMEOUT") << r.out;
  // The bound sits between the 300 ms deadline and the 5000 ms reply, with room for process start.
  EXPECT_LT(r.took.count(), 3000) << "the deadline, not the reply, ends the request";
}

TEST_F(TranslateProcessTest, LargestBudgetEndsAtTheDeadline) {
  // Nothing is scripted, so the fallback answers each call. At 20 ms a reply, about twenty
  // attempts at most fit into 400 ms.
  server_.SetFallback(Chat("not a query", std::chrono::milliseconds(20)));
  // The largest signed 64-bit value: adding one for the first attempt would overflow it. The
  // deadline has to be what stops the loop.
  Run r = Translate(R"(,"options":{"timeoutMs":400,"maxRepairs":9223372036854775807})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Str(r.resp, "code"), "TIMEOUT") << r.out;
  EXPECT_LT(r.took.count(), 3000);
  EXPECT_GT(server_.RequestCount(), 1u) << "repairs were attempted until the deadline";
}

TEST_F(TranslateProcessTest, NoEndpointReachable) {
  // A port nothing listens on: bind one, note it, close it.
  int port = 0;
  {
    // The server is destroyed at the end of this block, which frees the port before the binary
    // tries it.
    FakeModelServer gone;
    port = gone.Port();
  }
  Run r = Translate("", {}, "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Str(r.resp, "code"), "MODEL_TRANSPORT") << r.out;
  // Just the prefix is compared; what follows the provider text is left open.
  EXPECT_TRUE(Str(r.resp, "message").starts_with("planner: model call failed: model transport failure: provider "))
      << r.out;
  EXPECT_LT(r.took.count(), 20000);
}

// The shipped example, pointed at the fake endpoint instead of a local
// server: the request is complete and the key variable it names stays out of
// the response and the diagnostics.
TEST_F(TranslateProcessTest, ShippedExample) {
  std::string doc = ReadFile(std::string(PALIMBRA_SOURCE_DIR) + "/examples/translate-orders.json");
  const std::string local = "http://127.0.0.1:8000/v1";
  size_t at = doc.find(local);
  // Without this check, an example with another URL would be sent to whatever listens there
  // instead of the fake.
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, local.size(), server_.BaseURL() + "/v1");
  std::ofstream(dir_ + "/example.json", std::ios::binary) << doc;
  // The reply names neither a tenant nor a limit, yet the SQL below has both, so they come from
  // the rest of the request. The tenant takes $1, paid and shipped $2 and $3, and 100 becomes $4.
  const std::string reply =
      R"({"filter":{"type":"logical","op":"AND","children":[)"
      R"({"type":"comparison","field":"status","operator":"in","value":{"kind":"array","v":["paid","shipped"]}},)"
      R"({"type":"comparison","field":"total","operator":"gt","value":{"kind":"number","v":100}}]},)"
      R"("sort":[{"field":"created_at","dir":"DESC"}]})";
  server_.Push(Chat(reply));
  // Reads the request through --request, not stdin. Debug level gives the search for the key on
  // stderr the most output to look through.
  std::string cmd = "env -u PALIMBRA_LOG_LEVEL PALIMBRA_MODEL_KEY=sk-example-SECRET " + ShellQuote(bin_) +
                    " --log-level debug --request " + ShellQuote(dir_ + "/example.json") + " >" +
                    ShellQuote(dir_ + "/stdout") + " 2>" + ShellQuote(dir_ + "/stderr");
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  std::string out = ReadFile(dir_ + "/stdout");
  std::string err = ReadFile(dir_ + "/stderr");
  auto v = json::Parse(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ(Str(*v, "sql"),
            "SELECT * FROM sales.orders WHERE (tenant_id = $1 AND status IN ($2, $3) AND total > $4) "
            "ORDER BY created_at DESC LIMIT 50")
      << out;
  EXPECT_EQ(Str(*v, "raw"), reply);
  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto requests = server_.Requests();
  const std::string* auth = requests[0].Header("Authorization");
  ASSERT_NE(auth, nullptr);
  // Shows that the key was really read and sent; without that, its absence from the output below
  // would prove nothing.
  EXPECT_EQ(*auth, "Bearer sk-example-SECRET");
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
}

// Expects one JSON document per line of stderr. A blank or malformed line fails the test but is
// skipped, so the remaining lines are still checked.
std::vector<json::Value> Lines(const std::string& err) {
  std::vector<json::Value> out;
  std::istringstream s(err);
  for (std::string line; std::getline(s, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

TEST_F(TranslateProcessTest, DebugDiagnosticsCarryRawOnFailedAttemptsOnly) {
  // The first reply has no JSON object and is rejected; the second succeeds, giving one attempt of
  // each kind in a single run.
  server_.Script({Chat("thinking out loud"), Chat(kValid)});
  Run r = Translate(R"(,"options":{"requestId":"req-7"})", {"--log-level", "debug"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> msgs;
  for (const json::Value& line : Lines(r.err)) {
    std::string msg = Str(line, "msg");
    msgs.push_back(msg);
    EXPECT_EQ(Str(line, "request_id"), "req-7") << msg;
    if (msg == "attempt rejected: model output not parseable") {
      EXPECT_EQ(Str(line, "raw"), "thinking out loud");
      EXPECT_EQ(Str(line, "error_code"), "MODEL_OUTPUT");
    } else {
      // A successful attempt must not log the model's text, even at debug level.
      EXPECT_EQ(line.Find("raw"), nullptr) << msg;
    }
  }
  // The rejected attempt also logs a completed call, since the HTTP exchange succeeded and only
  // the content was unusable.
  EXPECT_EQ(msgs, (std::vector<std::string>{"model call completed", "attempt rejected: model output not parseable",
                                            "model call completed", "attempt produced a valid AST",
                                            "query generation completed", "request completed"}));
}

}  // namespace
}  // namespace palimbra::cli
