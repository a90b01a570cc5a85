// The repair loop with a scripted in-process model: attempt counting, the
// feedback each repair sends, how each kind of failure ends the loop, and the
// events along the way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "engine/engine.h"
#include "failure/identities.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outcome/classify.h"
#include "planner/parse.h"
#include "planner/prompt.h"
#include "policy/policy.h"
#include "support/scripted_provider.h"
#include "validate/errors.h"
#include "validate/validate.h"

namespace palimbra::engine {
namespace {

using planner::RepairKind;

// The policy argument is the inside of the policy object, without its outer braces: the doubled
// braces are fmt escapes, so an empty argument gives "policy":{} and a rule list such as
// "requires":[...] lands between the braces. A config that does not load records a test failure
// and comes back null, so callers must ASSERT_TRUE on the result before they dereference it.
std::shared_ptr<const config::Config> Orders(std::string_view policy = "") {
  std::string doc = fmt::format(
      R"({{"entity":"orders","backends":{{"sql":{{"table":"orders"}}}},
        "fields":[{{"name":"tenant_id","type":"string"}},
                  {{"name":"region","type":"string"}},
                  {{"name":"status","type":"enum","values":["paid","shipped"]}},
                  {{"name":"email","type":"string"}},
                  {{"name":"created_at","type":"date"}}],
        "policy":{{{}}}}})",
      policy);
  auto cfg = config::ParseConfig(doc);
  if (!cfg) {
    // ADD_FAILURE is used because gtest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one.
    ADD_FAILURE() << "config does not load: " << cfg.error().message();
    return nullptr;
  }
  return *cfg;
}

// Malformed text marks the test as failed but still yields a default Value, the same value Run
// passes when a test gives no scope.
json::Value Scope(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) ADD_FAILURE() << "bad test scope";
  return v ? *v : json::Value();
}

// Parses and validates against the config from Orders, since "paid" is one of the two listed
// status values.
const std::string kValid =
    R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// Well-formed JSON that parses into a tree and fails validation, because no field is called
// "stauts". The misspelling is the point of the fixture and must stay.
const std::string kInvalid =
    R"({"filter":{"type":"comparison","field":"stauts","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// Fails validation for a different reason than kInvalid: the field exists, but "lost" is not among
// its enum values. Two distinct messages let a test tell which attempt an error describes.
const std::string kInvalid2 =
    R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"lost"}}})";
// Names a declared string field with a string value, so it becomes a violation only under a config
// whose policy restricts email.
const std::string kPolicyBreach =
    R"({"filter":{"type":"comparison","field":"email","operator":"equals","value":{"kind":"string","v":"a@b"}}})";

// The text validation gives for a reply, as the loop should feed it back.
std::string ValidationText(const config::Config& cfg, const std::string& reply) {
  // Runs the same two steps, parse and then validate, outside the engine. The bracketed markers
  // stand in when there is no validation error, so a fixture that stops being invalid shows up as
  // a text mismatch in the test that uses it.
  auto q = planner::ParseAST(reply, &cfg);
  if (!q) return "<unparseable>";
  auto s = validate::Validate(*q, cfg);
  return s ? "<valid>" : s.error().message();
}

// Classifies the error and returns the word for its class, such as "MODEL_OUTPUT", which the
// tables below compare as plain strings.
std::string CodeOf(const failure::Error& e) { return std::string(outcome::Word(outcome::Classify(&e))); }

// The complete parse error for a reply without any JSON object. It goes into the repair prompt
// whole, including the "planner: " prefix.
const std::string kNoObject = "planner: model output not parseable: no JSON object found in model output";

// Holds the scripted model, the options and the recorded events of one scenario. The usual order
// is to queue replies and set opts, call Run, then inspect the result, the calls and the events.
// Events accumulate over calls to Run, so tests that count them use a fresh Rig for each case.
struct Rig {
  std::shared_ptr<const config::Config> cfg;
  // Shared with the engine, so the recorded calls can still be read after Run has destroyed its
  // engine.
  std::shared_ptr<testing::ScriptedProvider> model = std::make_shared<testing::ScriptedProvider>();
  EngineOptions opts;
  std::vector<observe::Event> events;

  explicit Rig(std::shared_ptr<const config::Config> c) : cfg(std::move(c)) {}
  // Builds a new engine for each call and sends the fixed request "paid orders", which the
  // expected prompts below repeat word for word.
  failure::Result<TranslateResult> Run(const json::Value& scope = json::Value(), std::string_view backend = "sql",
                                       const failure::Context& ctx = failure::Context()) {
    // Works on a copy, so opts stays as the test set it. An Observe callback placed in opts would
    // be replaced by the recording one.
    EngineOptions withObserver = opts;
    // The callback captures this, which is sound because the engine holding it is local to Run and
    // cannot outlive the Rig.
    withObserver.Observe = [this](const failure::Context&, observe::Event ev) { events.push_back(std::move(ev)); };
    auto engine = NewWithProvider(cfg, model, std::move(withObserver));
    return engine->Translate(ctx, "paid orders", backend, scope);
  }
  // Collects the user message of each recorded model call in call order: the plain request first,
  // then one repair prompt per retry.
  std::vector<std::string> Users() const {
    std::vector<std::string> out;
    for (const auto& c : model->Calls()) out.push_back(c.User);
    return out;
  }
  // kind:outcome of every event, in order.
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    // The attempt number sits between the two words, as in "attempt:1:validation_error". An event
    // without an outcome ends in a bare colon.
    for (const auto& e : events)
      out.push_back(fmt::format("{}:{}:{}", e.Kind, e.Attempt, e.Outcome ? observe::Word(*e.Outcome) : ""));
    return out;
  }
};

// Expected repair prompt after a parse failure. It restates the request and quotes the latest
// error. The three escaped bytes are a UTF-8 em dash, so the comparison is exact to the byte.
std::string ParseFeedback(const std::string& feedback) {
  return "Request: paid orders\n\nYour previous reply could not be parsed as JSON: " + feedback +
         "\nReturn exactly one JSON object and nothing else \xE2\x80\x94 no prose, no markdown fences, no trailing "
         "text.";
}
// Expected repair prompt after a reply that parsed but failed validation. It asks for corrected
// JSON and leaves out the formatting reminder used for parse failures.
std::string ValidationFeedback(const std::string& feedback) {
  return "Request: paid orders\n\nYour previous JSON failed validation: " + feedback + "\nReturn corrected JSON only.";
}

TEST(Translate, FirstAttemptSucceeds) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  Rig rig(cfg);
  // The JSON sits inside prose and a markdown fence, so success here also shows that the object is
  // extracted from the surrounding text without costing a repair.
  rig.model->Reply("Here it is:\n```json\n" + kValid + "\n```", "primary");
  auto fixed = text::ParseRFC3339("2024-02-29T23:30:00Z").value();
  // The system prompt is built from a time. Pinning the engine's clock is what allows the exact
  // comparison with SystemPrompt(*cfg, fixed) further down.
  rig.opts.Now = [fixed] { return fixed; };
  auto r = rig.Run(Scope(R"({"tenant_id":"acme"})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RepairAttempts, 0);
  EXPECT_EQ(r->ProviderUsed, "primary");
  EXPECT_EQ(r->Raw, "Here it is:\n```json\n" + kValid + "\n```");
  EXPECT_EQ(r->Query.Backend, "sql");
  // The scope has to reach the generated SQL even though the returned tree, checked next, does not
  // show it.
  EXPECT_NE(r->Query.SQL.find("tenant_id"), std::string::npos) << r->Query.SQL;
  // The model's tree comes back without the scope; the explanation describes
  // the scoped one.
  EXPECT_EQ(
      json::Encode(ast::ToJSON(r->AST)).value_or(""),
      R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}})");
  EXPECT_NE(r->Explain.find("acme"), std::string::npos) << r->Explain;
  ASSERT_EQ(r->Scope.size(), 1u);
  EXPECT_EQ(r->Scope.At(0).Field, "tenant_id");
  ASSERT_EQ(rig.model->Calls().size(), 1u);
  EXPECT_EQ(rig.model->Calls()[0].System, planner::SystemPrompt(*cfg, fixed));
  EXPECT_EQ(rig.Users(), std::vector<std::string>{"Request: paid orders"});

  // A translation reports one event per attempt and then one closing event, so a first-time
  // success gives exactly two.
  EXPECT_EQ(rig.Trace(), (std::vector<std::string>{"attempt:0:ok", "translate:0:ok"}));
  const observe::Event& ok = rig.events[0];
  // A successful attempt reports no raw reply; the repair test below shows failed attempts
  // carrying theirs.
  EXPECT_EQ(ok.Raw, "");
  EXPECT_FALSE(ok.Err.has_value());
  EXPECT_EQ(ok.Entity, "orders");
  EXPECT_EQ(ok.Backend, "sql");
  const observe::Event& fin = rig.events[1];
  // The closing event lists the scope by key, so the value "acme" does not appear in this list.
  EXPECT_EQ(fin.ScopeKeys, std::vector<std::string>{"tenant_id"});
  EXPECT_EQ(fin.RepairAttempts, 0);
  EXPECT_FALSE(fin.Err.has_value());
}

TEST(Translate, ScopedTreeOnRequest) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  Rig rig(cfg);
  // Reverses the behaviour checked in the previous test: with this option the returned tree
  // includes the scope condition.
  rig.opts.ScopeInAST = true;
  rig.model->Reply(kValid);
  auto r = rig.Run(Scope(R"({"tenant_id":"acme"})"));
  ASSERT_TRUE(r) << r.error().message();
  std::string tree = json::Encode(ast::ToJSON(r->AST)).value_or("");
  EXPECT_NE(tree.find("tenant_id"), std::string::npos) << tree;
}

TEST(Translate, RepairsUntilValid) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  Rig rig(cfg);
  // One reply per kind of repairable failure, then a good one. Three attempts make two repairs,
  // because the first attempt is not counted as a repair.
  rig.model->Reply("no json at all").Reply(kInvalid).Reply(kValid);
  auto r = rig.Run();
  ASSERT_TRUE(r) << r.error().message();
  const std::string invalidText = ValidationText(*rig.cfg, kInvalid);
  EXPECT_EQ(r->RepairAttempts, 2);
  // The third prompt quotes only the validation error. Feedback from the earlier parse failure is
  // not carried along.
  EXPECT_EQ(rig.Users(), (std::vector<std::string>{"Request: paid orders", ParseFeedback(kNoObject),
                                                   ValidationFeedback(invalidText)}));
  EXPECT_EQ(rig.Trace(), (std::vector<std::string>{"attempt:0:parse_error", "attempt:1:validation_error",
                                                   "attempt:2:ok", "translate:2:ok"}));
  EXPECT_EQ(rig.events[0].Raw, "no json at all");
  EXPECT_EQ(rig.events[1].Raw, kInvalid);
}

// The last failure decides the budget message and the response code.
TEST(Translate, BudgetExhaustion) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    // Repairs allowed after the first attempt, so a value of 2 permits three model calls and the
    // message speaks of 3 attempts.
    int64_t maxRepairs;
    std::vector<std::string> replies;
    std::string code;
    std::string prefix;
  };
  // The first two cases mix both failure kinds in opposite order, so code and prefix follow the
  // last reply. In the second case "{}" is valid JSON and still counts as unparseable output,
  // because the expected code is MODEL_OUTPUT.
  const std::vector<Case> cases = {
      {"parse then validation twice",
       2,
       {"prose", kInvalid, kInvalid2},
       "VALIDATION_FAILED",
       "translation failed validation after 3 attempt(s); last error: "},
      {"validation twice then parse",
       2,
       {kInvalid, kInvalid2, "{}"},
       "MODEL_OUTPUT",
       "model returned unparseable output on all 3 attempt(s); last error: "},
      {"one attempt, unparseable",
       0,
       {"{\"limit\":"},
       "MODEL_OUTPUT",
       "model returned unparseable output on all 1 attempt(s); last error: "},
      {"two attempts, invalid",
       1,
       {kInvalid, kInvalid},
       "VALIDATION_FAILED",
       "translation failed validation after 2 attempt(s); last error: "},
  };
  for (const Case& c : cases) {
    Rig rig(cfg);
    rig.opts.MaxRepairs = c.maxRepairs;
    for (const auto& reply : c.replies) rig.model->Reply(reply);
    // If the loop ran one attempt too many, this reply would turn the expected failure into a
    // success.
    rig.model->Reply(kValid);  // never reached
    auto r = rig.Run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(rig.model->Calls().size(), c.replies.size()) << c.name;
    const failure::Error& err = r.error();
    EXPECT_EQ(CodeOf(err), c.code) << c.name << ": " << err.message();
    // Must be fatal: the substr call after it throws if the message is shorter than the prefix.
    ASSERT_TRUE(err.message().starts_with(c.prefix)) << c.name << ": " << err.message();
    std::string lastText = err.message().substr(c.prefix.size());
    if (c.code == "VALIDATION_FAILED") {
      EXPECT_EQ(lastText, ValidationText(*rig.cfg, c.replies.back())) << c.name;
      // The structured validation errors stay reachable through the budget error, so a caller can
      // read details as well as text.
      const auto* list = err.As<validate::ValidationErrors>();
      ASSERT_NE(list, nullptr) << c.name;
      EXPECT_EQ(list->Error(), lastText) << "the details describe the last attempt: " << c.name;
    } else {
      EXPECT_TRUE(lastText.starts_with("planner: model output not parseable: ")) << c.name;
      EXPECT_TRUE(err.Is(failure::ErrModelOutput)) << c.name;
    }
    ASSERT_FALSE(rig.events.empty());
    const observe::Event& fin = rig.events.back();
    EXPECT_EQ(fin.Kind, "translate");
    EXPECT_EQ(fin.Outcome, observe::Outcome::BudgetExhausted);
    // Attempts are numbered from zero, so the last one has the same number as the repair budget:
    // with 2 repairs the attempts are 0, 1 and 2.
    EXPECT_EQ(fin.Attempt, c.maxRepairs);
    EXPECT_EQ(fin.RepairAttempts, c.maxRepairs);
    ASSERT_TRUE(fin.Err.has_value());
    EXPECT_EQ(fin.Err->message(), err.message());
  }
}

TEST(Translate, EndingsThatAreNeverRepaired) {
  // The rule requires tenant_id or region beside any use of email. kPolicyBreach names email
  // alone, so it passes validation and then breaks the policy.
  auto cfg = Orders(
      R"("requires":[{"when":{"field":"email"},"requireAlsoOneOf":["tenant_id","region"],"message":"email needs a tenant"}])");
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // "!" fails the call
    std::string code;
    std::string message;
    std::string outcome;
    int64_t attempt;
  };
  // Each ending appears once on the first attempt and once on a repair, where attempt is 1. The
  // first refusal also shows that the model's reason is trimmed before it enters the message.
  const std::vector<Case> cases = {
      {"refusal first",
       {R"({"unsupported":"  no shoe sizes "})"},
       "UNSUPPORTED_REQUEST",
       "request is not supported by this config: no shoe sizes",
       "refusal",
       0},
      {"refusal on a repair",
       {"garbage", R"({"unsupported":"no refunds"})"},
       "UNSUPPORTED_REQUEST",
       "request is not supported by this config: no refunds",
       "refusal",
       1},
      {"transport",
       {"!"},
       "MODEL_TRANSPORT",
       "planner: model call failed: model transport failure: provider: connection refused",
       "transport_error",
       0},
      {"transport on a repair",
       {kInvalid, "!"},
       "MODEL_TRANSPORT",
       "planner: model call failed: model transport failure: provider: connection refused",
       "transport_error",
       1},
      {"policy", {kPolicyBreach}, "POLICY_VIOLATION", "email needs a tenant", "policy_violation", 0},
      {"policy after a parse error",
       {"x", kPolicyBreach},
       "POLICY_VIOLATION",
       "email needs a tenant",
       "policy_violation",
       1},
  };
  for (const Case& c : cases) {
    Rig rig(cfg);
    for (const auto& reply : c.replies) {
      if (reply == "!") {
        rig.model->Fail(failure::Error("provider: connection refused"));
      } else {
        rig.model->Reply(reply);
      }
    }
    rig.model->Reply(kValid);  // never reached
    auto r = rig.Run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(rig.model->Calls().size(), c.replies.size()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Guards the index below: size() is unsigned, so subtracting 2 from a smaller count would wrap
    // around to a huge index.
    ASSERT_GE(rig.events.size(), 2u);
    const observe::Event& att = rig.events[rig.events.size() - 2];
    const observe::Event& fin = rig.events.back();
    EXPECT_EQ(att.Kind, "attempt") << c.name;
    EXPECT_EQ(att.Outcome, observe::ParseOutcome(c.outcome)) << c.name;
    EXPECT_EQ(att.Attempt, c.attempt) << c.name;
    EXPECT_EQ(fin.Kind, "translate") << c.name;
    EXPECT_EQ(fin.Outcome, observe::ParseOutcome(c.outcome)) << c.name;
    EXPECT_EQ(fin.Attempt, c.attempt) << c.name;
    if (c.code == "POLICY_VIOLATION") {
      // The message equals the rule's own text with no prefix, and the violation is the error's
      // own payload rather than a cause wrapped by another error.
      const auto* pv = r.error().OwnPayload<policy::PolicyViolationError>();
      ASSERT_NE(pv, nullptr) << "the violation itself is returned: " << c.name;
      EXPECT_EQ(pv->Field, "email");
      EXPECT_EQ(att.Raw, kPolicyBreach) << c.name;
    }
  }
}

TEST(Translate, CallerErrorsCostNoModelCall) {
  auto cfg = Orders(R"("requiredScope":{"mode":"fields","fields":["tenant_id"]})");
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    std::string backend;
    std::string scope;
    std::string code;
  };
  // The third case is wrong in both ways, with an unknown back end and the required key missing.
  // Its INTERNAL code shows that the back end is checked before the scope.
  const Case cases[] = {
      {"unknown back end", "oracle", R"({"tenant_id":"acme"})", "INTERNAL"},
      {"missing scope key", "sql", "{}", "INVALID_SCOPE"},
      {"unknown back end before the scope", "nosql", "{}", "INTERNAL"},
  };
  for (const Case& c : cases) {
    Rig rig(cfg);
    // A usable reply is queued so that a mistaken model call would succeed and be noticed, instead
    // of failing for some other reason.
    rig.model->Reply(kValid);
    auto r = rig.Run(Scope(c.scope), c.backend);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(rig.model->Calls().empty()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name << ": " << r.error().message();
    if (c.code == "INTERNAL") {
      // The message lists the registered back ends in alphabetical order, so registering another
      // one changes this text.
      EXPECT_EQ(r.error().message(),
                "unknown backend \"" + c.backend + "\" (registered: elasticsearch, mongo, mysql, opensearch, sql)");
    }
    // No attempt was started, so the closing event stands alone. Its scope keys are empty even in
    // the first case, where a scope was passed.
    ASSERT_EQ(rig.events.size(), 1u) << c.name;
    EXPECT_EQ(rig.events[0].Kind, "translate");
    EXPECT_EQ(rig.events[0].Outcome, observe::Outcome::CallerError);
    EXPECT_EQ(rig.events[0].Attempt, 0);
    EXPECT_TRUE(rig.events[0].ScopeKeys.empty());
  }
}

TEST(Translate, GeneratorFailureEndsTheLoop) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  Rig rig(cfg);
  // Valid, but no timestamp can express the date it resolves to, which only
  // the generator finds out.
  rig.model->Reply(R"({"filter":{"type":"comparison","field":"created_at","operator":"after",)"
                   R"("value":{"kind":"relative_date","unit":"year","amount":9000}}})");
  auto r = rig.Run(json::Value(), "sql");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "INTERNAL") << r.error().message();
  // The clock is not pinned in this test, so the comparison stops just before the year, which
  // depends on the current date.
  EXPECT_TRUE(r.error().message().starts_with("sql: relative date resolves to the year ")) << r.error().message();
  // The attempt itself counts as ok because the reply parsed and validated. The generator's
  // failure shows up in the closing event alone, and no repair is tried.
  EXPECT_EQ(rig.Trace(), (std::vector<std::string>{"attempt:0:ok", "translate:0:generate_error"}));
}

TEST(Translate, RawTextInEventsIsCut) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  const std::string longReply(5000, 'x');
  struct Case {
    int64_t limit;
    std::string raw;
  };
  // A limit of 0 selects the default of 4096 bytes, so 5000 - 4096 = 904 are reported as cut; a
  // limit of 10 leaves 4990. A negative limit turns cutting off. The escaped bytes are an ellipsis
  // and come on top of the limit.
  const Case cases[] = {
      {0, std::string(4096, 'x') + "\xE2\x80\xA6 (904 bytes truncated)"},
      {10, std::string(10, 'x') + "\xE2\x80\xA6 (4990 bytes truncated)"},
      {-1, longReply},
  };
  for (const Case& c : cases) {
    Rig rig(cfg);
    rig.opts.MaxRawLength = c.limit;
    // With no repairs the single failed attempt and the closing event are the only two events,
    // which fixes the indexes used below.
    rig.opts.MaxRepairs = 0;
    rig.model->Reply(longReply);
    auto r = rig.Run();
    ASSERT_FALSE(r);
    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_EQ(rig.events[0].Raw, c.raw) << c.limit;
    EXPECT_EQ(rig.events[1].Raw, "") << "the final event carries no raw text";
  }
  // The result keeps the successful reply whole.
  Rig rig(cfg);
  // Trailing spaces push the reply past the default limit of 4096 bytes while it still parses, so
  // a cut in the result would be visible.
  std::string padded = kValid + std::string(6000, ' ');
  rig.model->Reply(padded);
  auto r = rig.Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Raw, padded);
}

TEST(Translate, NoObserverNoEvents) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto model = std::make_shared<testing::ScriptedProvider>();
  // The first reply fails on purpose, so the loop passes through a failed attempt, a repair and a
  // success with no observer to call.
  model->Reply("nope").Reply(kValid);
  auto e = NewWithProvider(cfg, model);
  auto r = e->Translate(failure::Context(), "q", "sql", json::Value());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RepairAttempts, 1);
}

// The largest budget neither overflows the attempt count nor outlives the
// request: once the deadline has passed the next attempt fails at once.
TEST(Translate, HugeBudgetStopsAtTheDeadline) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  Rig rig(cfg);
  rig.opts.MaxRepairs = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 3; ++i) rig.model->Reply("still thinking");
  // A zero timeout has expired before the first attempt, so the provider records no call, yet
  // attempt 0 is still reported. The error classifies as TIMEOUT while the event outcome stays
  // transport_error.
  auto ctx = failure::Context::WithTimeout(std::chrono::milliseconds(0));
  auto r = rig.Run(json::Value(), "sql", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "TIMEOUT") << r.error().message();
  EXPECT_EQ(r.error().message(), "planner: model call failed: model transport failure: context deadline exceeded");
  EXPECT_TRUE(rig.model->Calls().empty());
  EXPECT_EQ(rig.Trace(), (std::vector<std::string>{"attempt:0:transport_error", "translate:0:transport_error"}));

  // The same budget without a deadline must still leave the loop on the first valid reply.
  Rig ok(cfg);
  ok.opts.MaxRepairs = std::numeric_limits<int64_t>::max();
  ok.model->Reply("x").Reply(kValid);
  auto fine = ok.Run();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->RepairAttempts, 1);
}

TEST(Translate, NegativeBudgetStillMakesOneAttempt) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  Rig rig(cfg);
  // A negative budget behaves like 0: one attempt and no repair, and the message counts "all 1
  // attempt(s)". The valid second reply stays unused.
  rig.opts.MaxRepairs = -5;
  rig.model->Reply("x").Reply(kValid);
  auto r = rig.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(rig.model->Calls().size(), 1u);
  EXPECT_TRUE(r.error().message().starts_with("model returned unparseable output on all 1 attempt(s); "))
      << r.error().message();
}

}  // namespace
}  // namespace palimbra::engine
