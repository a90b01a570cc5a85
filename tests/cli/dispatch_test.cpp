// The dispatch helpers on their own: failure classification into responses,
// details, scope keys, the back-end default, result copying and the outcome
// line.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/logging.h"
#include "cli/protocol.h"
#include "failure/context.h"
#include "failure/identities.h"
#include "gen/gen.h"
#include "json/reader.h"
#include "observe/logger.h"
#include "policy/policy.h"
#include "validate/errors.h"

namespace palimbra::cli {

namespace {

// Exercises the steps that turn an error or a generated query into a Response, and the log line
// that reports the result. Errors built here go through classify, which picks a code and attaches
// either validation details or a policy error; some responses are then encoded and parsed back to
// check which keys appear. The smaller helpers are tested on plain values, and logOutcome writes
// to string streams whose JSON lines are parsed again. TwoFindings and Policy build fresh errors
// on every call, which matters where the tests depend on who else holds a payload.
validate::ValidationErrors TwoFindings() {
  validate::ValidationErrors errs;
  // This finding has a field name and suggestions, so its rendered text gets the "did you mean"
  // ending.
  errs.Errors.push_back({validate::Finding::UnknownField,
                         "filter.children[0].field",
                         "stauts",
                         "unknown field \"stauts\"",
                         {"status", "state"}});
  // The empty field and suggestion list cover the other shape, where the text is just the path and
  // the message.
  errs.Errors.push_back({validate::Finding::LimitTooLarge, "limit", "", "limit 900 exceeds maxLimit 500", {}});
  return errs;
}

failure::Error Policy() {
  return policy::ToError(policy::PolicyViolationError{"email", {"tenant_id", "region"}, "email needs a tenant"});
}

// The member `key`, or a null value (and a failure) when it is missing.
const json::Value& Get(const json::Value& v, std::string_view key) {
  // The function returns a reference, so the fallback needs storage that outlives the call.
  // ADD_FAILURE does not stop the test, and the caller goes on reading from this null value.
  static const json::Value kMissing;
  const json::Value* f = v.Find(key);
  if (f == nullptr) {
    ADD_FAILURE() << "no " << key;
    return kMissing;
  }
  return *f;
}

TEST(DispatchClassifyTest, CodesMessagesAndDetails) {
  // One list error is reused by several rows below, so it has to stay intact while each of them is
  // classified.
  const failure::Error list = validate::ToError(TwoFindings());
  // One error for one operation, with the expected code and whether the response should carry
  // validation details or a policy error.
  struct Case {
    std::string name;
    std::string op;
    failure::Error err;
    std::string code;
    bool details;
    bool policy;
  };
  // Several rows hold two candidates to fix the precedence: a policy violation wins over a
  // validation list beside it, and an invalid scope wins over a list attached as its cause. An
  // unrecognised error falls back by operation, so "generate sql: boom" is GENERATE_FAILED under
  // generate but INTERNAL under translate. A recognised error such as the deadline keeps its own
  // code even under generate.
  const std::vector<Case> cases = {
      {"policy", "validate", Policy(), "POLICY_VIOLATION", false, true},
      {"wrapped policy beside a list", "translate", failure::Wrap2("outer: email needs a tenant", list, Policy()),
       "POLICY_VIOLATION", false, true},
      {"validation", "generate", list, "VALIDATION_FAILED", true, false},
      {"wrapped validation", "translate",
       failure::Wrap("translation failed validation after 3 attempt(s); last error: " + list.message(), list),
       "VALIDATION_FAILED", true, false},
      {"generator error in generate", "generate", failure::Error("generate sql: boom"), "GENERATE_FAILED", false,
       false},
      {"generator error in translate", "translate", failure::Error("generate sql: boom"), "INTERNAL", false, false},
      {"unforeseen error in validate", "validate", failure::Error("boom"), "INTERNAL", false, false},
      {"timeout in generate stays timeout", "generate", failure::Context::DeadlineError(), "TIMEOUT", false, false},
      {"scope", "generate", failure::Wrap("invalid scope: x", failure::Error(failure::ErrInvalidScope)).WithCause(list),
       "INVALID_SCOPE", false, false},
      {"refusal", "translate", failure::MakeUnsupported("weather"), "UNSUPPORTED_REQUEST", false, false},
      {"model output", "translate", failure::Error(failure::ErrModelOutput), "MODEL_OUTPUT", false, false},
      {"transport", "translate", failure::Error(failure::ErrModelTransport), "MODEL_TRANSPORT", false, false},
  };
  for (const Case& c : cases) {
    Response r = classify(c.op, c.err);
    EXPECT_FALSE(r.Success) << c.name;
    EXPECT_EQ(r.Protocol, "1.2") << c.name;
    EXPECT_EQ(r.Op, c.op) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Message, c.err.message()) << c.name;  // the error's own text, no prefix
    EXPECT_EQ(!r.Details.empty(), c.details) << c.name;
    EXPECT_EQ(r.PolicyError.has_value(), c.policy) << c.name;
  }

  // The policy error sits inside a wrapper, so two texts exist. The response message keeps the
  // outer one, while the policy error keeps the inner one without the "outer: " prefix.
  Response p = classify("validate", failure::Wrap2("outer: email needs a tenant", list, Policy()));
  // An assertion that stops the test, because the lines below dereference the optional.
  ASSERT_TRUE(p.PolicyError.has_value());
  EXPECT_EQ(p.PolicyError->Field, "email");
  EXPECT_EQ(p.PolicyError->RequireAlsoOneOf, (std::vector<std::string>{"tenant_id", "region"}));
  EXPECT_EQ(p.PolicyError->Message, "email needs a tenant");
  EXPECT_EQ(p.Message, "outer: email needs a tenant");
}

// A list that no other error shares is moved into the details; one that is
// shared is copied and stays whole for its other holders.
TEST(DispatchClassifyTest, DetailsTakeOverAListOnlyWhenItIsNotShared) {
  // The inner error is a temporary, so once this statement ends the wrapper is the only holder of
  // the list.
  failure::Error sole = failure::Wrap("outer", validate::ToError(TwoFindings()));
  const auto* list = sole.As<validate::ValidationErrors>();
  // SolePayload returns the same object that As finds when nothing else holds it, and null once it
  // is shared. The pointer is compared before the error is moved away and not used afterwards.
  EXPECT_EQ(sole.SolePayload<validate::ValidationErrors>(), list);
  Response moved = classify("validate", std::move(sole));
  ASSERT_EQ(moved.Details.size(), 2u);
  EXPECT_EQ(moved.Details[0].Message,
            "filter.children[0].field: unknown field \"stauts\" (did you mean: status, state?)");
  EXPECT_EQ(moved.Details[0].Suggestions, (std::vector<std::string>{"status", "state"}));
  EXPECT_EQ(moved.Message, "outer");

  const failure::Error inner = validate::ToError(TwoFindings());
  failure::Error wrapped = failure::Wrap("outer", inner);  // `inner` still holds the list
  // Wrapping did not copy the list: inner and wrapped now refer to the same one, so neither may
  // give it up.
  EXPECT_EQ(wrapped.SolePayload<validate::ValidationErrors>(), nullptr);
  failure::Error copy = wrapped;
  EXPECT_EQ(copy.SolePayload<validate::ValidationErrors>(), nullptr);
  // Moving the copy passes on only its own hold on the list. The payload still belongs to inner
  // and wrapped too, so classify has to copy the entries.
  Response copied = classify("validate", std::move(copy));
  ASSERT_EQ(copied.Details.size(), 2u);
  EXPECT_EQ(copied.Details[1].Path, "limit");
  // Both the entry count and a string inside the first entry are checked, since taking over the
  // list could empty either of them.
  ASSERT_EQ(inner.As<validate::ValidationErrors>()->Errors.size(), 2u);
  EXPECT_EQ(inner.As<validate::ValidationErrors>()->Errors[0].Field, "stauts");
}

TEST(DispatchClassifyTest, DetailsCarryEachEntrysFullText) {
  Response r = classify("validate", validate::ToError(TwoFindings()));
  ASSERT_EQ(r.Details.size(), 2u);
  EXPECT_EQ(r.Details[0].Code, "unknown_field");
  EXPECT_EQ(r.Details[0].Path, "filter.children[0].field");
  EXPECT_EQ(r.Details[0].Field, "stauts");
  // The text is assembled as path, colon, message and then the suggestions in brackets. The
  // separate Suggestions member holds the same names for callers that do not want to parse the
  // text.
  EXPECT_EQ(r.Details[0].Message, "filter.children[0].field: unknown field \"stauts\" (did you mean: status, state?)");
  EXPECT_EQ(r.Details[0].Suggestions, (std::vector<std::string>{"status", "state"}));
  EXPECT_EQ(r.Details[1].Code, "limit_too_large");
  EXPECT_EQ(r.Details[1].Field, "");
  // The word "limit" appears twice because the first is the path and the second begins the
  // finding's own message.
  EXPECT_EQ(r.Details[1].Message, "limit: limit 900 exceeds maxLimit 500");
  EXPECT_TRUE(r.Details[1].Suggestions.empty());

  // The same through detailsFrom directly, and an empty list gives none.
  auto d = detailsFrom(TwoFindings());
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].Path, "limit");
  EXPECT_TRUE(detailsFrom(validate::ValidationErrors{}).empty());

  // The encoded failure has details and no policyError, and the other way round.
  auto v = json::Parse(*encodeResponse(r, false));
  ASSERT_TRUE(v.has_value());
  // Find returns null for a missing key, so these checks tell a key that was left out from one
  // written with an empty value.
  EXPECT_NE(v->Find("details"), nullptr);
  EXPECT_EQ(v->Find("policyError"), nullptr);
  auto pv = json::Parse(*encodeResponse(classify("generate", Policy()), false));
  ASSERT_TRUE(pv.has_value());
  EXPECT_EQ(pv->Find("details"), nullptr);
  ASSERT_NE(pv->Find("policyError"), nullptr);
  EXPECT_EQ(Get(Get(*pv, "policyError"), "field").str(), "email");
}

// Only a name that is blank throughout falls back to "sql". Anything else comes back exactly as
// given, with spaces and letter case kept, so " sql" does not turn into "sql".
TEST(DispatchHelpersTest, EffectiveBackend) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "sql"},
      {" ", "sql"},
      {" \t\r\n", "sql"},
      {"mongo", "mongo"},
      {" sql", " sql"},
      {"sql ", "sql "},
      {"SQL", "SQL"},
      {"x y", "x y"},
      // No-break and ideographic spaces are blank too; other letters are not.
      {"\u00a0\u3000", "sql"},
      {"\u00a0mysql", "\u00a0mysql"},
      {"\u00e9", "\u00e9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(effectiveBackend(in), want) << "[" << in << "]";
}

TEST(DispatchHelpersTest, FillQuery) {
  gen::Result g;
  g.Backend = "mysql";
  g.SQL = "SELECT 1";
  g.Args = {json::Value::String("a"), json::Value::Int(2)};
  // An empty map is still a value, so Doc must be present in the response and not be treated as
  // missing.
  g.Doc = json::Value::Map();
  g.Warnings = {"from generation"};

  Response fresh;
  // A temporary copy is handed over, which leaves g complete for the second call below.
  fillQuery(fresh, gen::Result(g));
  EXPECT_EQ(fresh.Backend, "mysql");
  EXPECT_EQ(fresh.SQL, "SELECT 1");
  ASSERT_EQ(fresh.Args.size(), 2u);
  EXPECT_EQ(fresh.Args[1], json::Value::Int(2));
  EXPECT_TRUE(fresh.Doc.has_value());
  EXPECT_EQ(fresh.Warnings, (std::vector<std::string>{"from generation"}));

  Response warned;
  warned.Warnings = {"already there"};
  fillQuery(warned, gen::Result(g));
  // Warnings already on the response win: those from generation are neither appended nor put in
  // their place, while the remaining query fields are still filled in.
  EXPECT_EQ(warned.Warnings, (std::vector<std::string>{"already there"}));
  EXPECT_EQ(warned.SQL, "SELECT 1");
}

TEST(OutcomeLineTest, OneLinePerResponseKind) {
  // errorResponse takes a code from the enum, so Internal only serves as a start and is
  // overwritten with the code string the test wants.
  auto failure = [](std::string code, std::string message) {
    Response r = errorResponse("generate", outcome::Code::Internal, message);
    r.Code = code;
    return r;
  };
  Response ok;
  ok.Success = true;
  ok.Op = "generate";
  struct Case {
    std::string name;
    // An empty optional becomes the null pointer that logOutcome receives when there was no
    // response at all.
    std::optional<Response> resp;
    std::string level;
    std::string msg;
    std::vector<std::string> tail;  // keys after duration_ms
  };
  // Refusals and policy rejections are logged at INFO without the message text, since their tails
  // lack the "error" key. Other failures go out at ERROR and include it.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "ERROR", "request produced no response", {"error_code"}},
      {"success", ok, "INFO", "request completed", {"outcome"}},
      {"refusal", failure("UNSUPPORTED_REQUEST", "no"), "INFO", "request refused", {"outcome", "error_code"}},
      {"policy", failure("POLICY_VIOLATION", "no"), "INFO", "request rejected by policy", {"outcome", "error_code"}},
      {"other",
       failure("VALIDATION_FAILED", "bad tree"),
       "ERROR",
       "request failed",
       {"outcome", "error_code", "error"}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // The bound component attribute is expected between msg and the keys logOutcome adds, as the
    // want list below spells out.
    observe::Logger log(&out, observe::Level::Debug, {observe::Str("component", "cli")});
    // 7999 microseconds must be logged as 7, which shows that the duration is cut down to whole
    // milliseconds and not rounded to 8.
    logOutcome(log, c.resp ? &*c.resp : nullptr, std::chrono::microseconds(7999));
    auto v = json::Parse(out.str());
    ASSERT_TRUE(v.has_value()) << out.str();
    std::vector<std::string> keys;
    // The keys are compared in the order in which they were written, so moving an attribute in the
    // log line breaks this test.
    for (const auto& m : v->members()) keys.push_back(m.first);
    std::vector<std::string> want = {"time", "level", "msg", "component", "duration_ms"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(keys, want) << c.name;
    EXPECT_EQ(Get(*v, "level").str(), c.level) << c.name;
    EXPECT_EQ(Get(*v, "msg").str(), c.msg) << c.name;
    EXPECT_EQ(Get(*v, "duration_ms").literal(), "7") << c.name;
    if (!c.resp) {
      EXPECT_EQ(Get(*v, "error_code").str(), "INTERNAL");
      // Without a response there is nothing to dereference, so the remaining checks have to be
      // skipped.
      continue;
    }
    if (c.resp->Success) {
      EXPECT_EQ(Get(*v, "outcome").str(), "ok");
      continue;
    }
    // The logged code is the response's Code string as is, including values that were set after
    // errorResponse ran.
    EXPECT_EQ(Get(*v, "error_code").str(), c.resp->Code) << c.name;
    if (c.name == "other") {
      EXPECT_EQ(Get(*v, "error").str(), "bad tree");
    }
  }
  // The outcome words.
  std::ostringstream out;
  observe::Logger log(&out, observe::Level::Info);
  Response refusal = failure("UNSUPPORTED_REQUEST", "x");
  Response policy = failure("POLICY_VIOLATION", "x");
  Response other = failure("INTERNAL", "x");
  logOutcome(log, &refusal, {});
  logOutcome(log, &policy, {});
  logOutcome(log, &other, {});
  // All three calls wrote to one stream, one JSON object per line, so each line is parsed
  // separately and the order of the calls is kept.
  std::istringstream lines(out.str());
  std::vector<std::string> outcomes;
  for (std::string l; std::getline(lines, l);) {
    auto v = json::Parse(l);
    ASSERT_TRUE(v.has_value()) << l;
    outcomes.push_back(Get(*v, "outcome").str());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refusal", "policy_violation", "error"}));

  // Above the line's level nothing is written.
  std::ostringstream quiet;
  observe::Logger warn(&quiet, observe::Level::Warn);
  Response done = ok;
  logOutcome(warn, &done, {});
  // Completed requests and policy rejections are both INFO lines, so a logger set to Warn drops
  // them and the stream stays empty.
  logOutcome(warn, &policy, {});
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace palimbra::cli
