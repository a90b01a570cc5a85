// The front end's observer: one diagnostic line per engine or provider event.
#include "cli/observer.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "failure/identities.h"
#include "failure/provider_error.h"
#include "json/reader.h"
#include "observe/logger.h"
#include "validate/errors.h"

namespace palimbra::cli {
namespace {

using namespace std::chrono_literals;
using observe::Event;
using observe::Level;
using observe::Logger;
using observe::Observer;
using observe::Str;
using observe::TruncateRaw;

// Pins the level and message for each pairing of event kind and outcome. For translate, a refusal
// or policy rejection is an Info result while the remaining failures are Error; for model_call,
// every row other than ok is Warn; for attempt, each named outcome has its own wording and the
// rest fall back to "attempt failed". A kind outside these three gives Info and "palimbra event"
// whatever its outcome.
TEST(LogLevelForTest, EveryRow) {
  struct Case {
    std::string kind;
    std::string outcome;
    Level level;
    std::string msg;
  };
  // The empty outcome under translate counts as a failure, so an event whose outcome was left
  // unset is reported at Error and not lost among the Info lines.
  const Case cases[] = {
      {"translate", "ok", Level::Info, "query generation completed"},
      {"translate", "refusal", Level::Info, "query generation refused"},
      {"translate", "policy_violation", Level::Info, "query generation rejected by policy"},
      {"translate", "budget_exhausted", Level::Error, "query generation failed"},
      {"translate", "caller_error", Level::Error, "query generation failed"},
      {"translate", "transport_error", Level::Error, "query generation failed"},
      {"translate", "generate_error", Level::Error, "query generation failed"},
      {"translate", "", Level::Error, "query generation failed"},
      {"model_call", "ok", Level::Debug, "model call completed"},
      {"model_call", "transport_error", Level::Warn, "model call failed"},
      {"model_call", "refusal", Level::Warn, "model call failed"},
      {"attempt", "ok", Level::Debug, "attempt produced a valid AST"},
      {"attempt", "refusal", Level::Info, "model refused the request"},
      {"attempt", "parse_error", Level::Warn, "attempt rejected: model output not parseable"},
      {"attempt", "policy_violation", Level::Info, "attempt rejected: policy violation"},
      {"attempt", "validation_error", Level::Warn, "attempt rejected: validation failed"},
      {"attempt", "transport_error", Level::Warn, "attempt failed"},
      {"attempt", "budget_exhausted", Level::Warn, "attempt failed"},
      {"retry", "ok", Level::Info, "palimbra event"},
      {"", "", Level::Info, "palimbra event"},
      // Kinds and outcomes are exact words.
      {"Translate", "ok", Level::Info, "palimbra event"},
      {"attempt", "OK", Level::Warn, "attempt failed"},
  };
  for (const Case& c : cases) {
    Event e;
    e.Kind = c.kind;
    // The outcome goes through ParseOutcome, so these rows cover the word parsing as well. "OK" in
    // capitals is not the word "ok", which is why an attempt carrying it ends as a Warn failure.
    e.Outcome = observe::ParseOutcome(c.outcome);
    auto [level, msg] = LogLevelFor(e);
    EXPECT_EQ(level, c.level) << c.kind << "/" << c.outcome;
    EXPECT_EQ(msg, c.msg) << c.kind << "/" << c.outcome;
  }
}

// A null logger gives an observer that tests false, which lets a caller check for "no observer"
// before calling it.
TEST(LogObserverTest, AbsentLoggerGivesNoObserver) { EXPECT_FALSE(static_cast<bool>(LogObserver(nullptr))); }

// One parsed log line. The keys are held apart from the value because repeated names and their
// order matter here, and a comparison by key name would hide both.
struct Line {
  std::vector<std::string> keys;
  json::Value v;
};

// Splits the text at newlines and parses each piece on its own. A line that is not JSON is
// reported and skipped, so the returned count can be lower than the number of lines written.
std::vector<Line> Lines(const std::string& text) {
  std::vector<Line> out;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) {
    auto v = json::Parse(l);
    EXPECT_TRUE(v.has_value()) << l;
    if (!v) continue;
    Line line;
    // The names are copied out before the value is moved into the line below; reversing the two
    // steps would read a moved-from value.
    for (const auto& m : v->members()) line.keys.push_back(m.first);
    line.v = std::move(*v);
    out.push_back(std::move(line));
  }
  return out;
}

// A logger carrying attributes the way the front end's does, so that the
// event's repeats of `library`, `component` and `operation` come after them.
Logger FrontEndLike(std::ostream* out, Level level) {
  // These six attributes, after the time, level and msg that start each line, make up the nine
  // names in kLoggerKeys. A change to this list has to be matched there, or every key comparison
  // fails.
  return Logger(out, level,
                {Str("library", "palimbra"), Str("language", "c++"), Str("version", "1.2.4"), Str("request_id", "r-1"),
                 Str("component", "cli"), Str("operation", "generate")});
}

const std::vector<std::string> kLoggerKeys = {"time",    "level",      "msg",       "library",  "language",
                                              "version", "request_id", "component", "operation"};

// Builds the full expected key list: the logger's nine names first, then the event's. For a tail
// of five names the result has fourteen, with library, language, component and operation present
// twice.
std::vector<std::string> Keys(std::vector<std::string> tail) {
  std::vector<std::string> k = kLoggerKeys;
  k.insert(k.end(), tail.begin(), tail.end());
  return k;
}

// The member `key`, or a null value (and a failure) when it is missing.
const json::Value& Get(const json::Value& v, std::string_view key) {
  // Static, so the reference returned for a missing key stays valid after the function ends. The
  // failure is recorded without stopping the test, which can go on to report further mismatches.
  static const json::Value kMissing;
  const json::Value* f = v.Find(key);
  if (f == nullptr) {
    ADD_FAILURE() << "no " << key;
    return kMissing;
  }
  return *f;
}

// The value of the n-th occurrence of key (0-based) in the line.
const json::Value* Nth(const json::Value& v, std::string_view key, int n) {
  for (const auto& m : v.members()) {
    // The && makes n count down on matching names only. With n = 1 the first match lowers it to 0
    // and is passed over, and the second match is returned.
    if (m.first == key && n-- == 0) return &m.second;
  }
  return nullptr;
}

TEST(LogObserverTest, AttributeOrderAndPresence) {
  // An error with a cause inside it: the outer message is what the line must show, while the code
  // must come from the validation error underneath.
  validate::ValidationErrors errs;
  errs.Errors.push_back({validate::Finding::UnknownField, "filter.field", "x", "unknown field \"x\"", {}});
  const failure::Error wrapped =
      failure::Wrap("translation failed validation after 3 attempt(s); last error: filter.field: unknown field \"x\"",
                    validate::ToError(errs));

  struct Case {
    std::string name;
    Event event;
    std::string level;
    std::string msg;
    std::vector<std::string> keys;  // after the logger's own
  };
  std::vector<Case> cases;
  {
    Event e;
    e.Kind = "translate";
    e.Outcome = observe::Outcome::OK;
    // Just under two full seconds, so that truncation to 1999 can be told from rounding to 2000.
    e.Duration = 1999ms + 999us;
    // The expected keys include attempt and repair_attempts although both are zero, whereas the
    // empty warnings, scope keys, entity and backend leave no key at all.
    cases.push_back({"translate without warnings or scope keys", e, "INFO", "query generation completed",
                     Keys({"library", "language", "component", "operation", "attempt", "outcome", "duration_ms",
                           "repair_attempts"})});
  }
  {
    Event e;
    e.Kind = "translate";
    e.Attempt = 2;
    e.Entity = "orders";
    e.Backend = "sql";
    e.Outcome = observe::Outcome::BudgetExhausted;
    e.RepairAttempts = 2;
    e.Warnings = {"w1", "w2"};
    e.ScopeKeys = {"tenant_id"};
    e.Err = wrapped;
    // The order here is the contract: identity first, then outcome and duration, then the lists,
    // and the three error keys at the end.
    cases.push_back(
        {"translate failure", e, "ERROR", "query generation failed",
         Keys({"library", "language", "component", "operation", "attempt", "entity", "backend", "outcome",
               "duration_ms", "repair_attempts", "warnings", "scope_keys", "error_code", "error_type", "error"})});
  }
  {
    Event e;
    e.Kind = "model_call";
    e.Outcome = observe::Outcome::TransportError;
    e.Provider = "openai";
    e.Model = "m-1";
    // A model call reports its Latency under duration_ms, the same key that translate fills from
    // Duration. 42.9 ms must come out as 42.
    e.Latency = 42ms + 900us;
    // Retry and ErrorKind are filled in, yet the expected keys below have no place for them: the
    // line does not carry either value.
    e.Retry = 1;
    e.ErrorKind = "timeout";
    cases.push_back({"model call without tokens", e, "WARN", "model call failed",
                     Keys({"library", "language", "component", "operation", "attempt", "outcome", "duration_ms",
                           "provider", "model"})});
  }
  {
    Event e;
    e.Kind = "model_call";
    e.Outcome = observe::Outcome::OK;
    e.Provider = "anthropic";
    e.Model = "m-2";
    e.PromptTokens = 10;
    e.CompletionTokens = 5;
    e.HiddenTokens = 2;
    e.TotalTokens = 17;
    e.FinishReason = "stop";
    cases.push_back(
        {"model call with every count", e, "DEBUG", "model call completed",
         Keys({"library", "language", "component", "operation", "attempt", "outcome", "duration_ms", "provider",
               "model", "prompt_tokens", "completion_tokens", "hidden_tokens", "total_tokens", "finish_reason"})});
  }
  {
    Event e;
    e.Kind = "model_call";
    // One count set and no outcome, provider or model. An unset outcome drops the outcome key but
    // still reads as a failed call at Warn, and each token count appears independently of the
    // others.
    e.CompletionTokens = 7;
    cases.push_back(
        {"model call with one count and no names", e, "WARN", "model call failed",
         Keys({"library", "language", "component", "operation", "attempt", "duration_ms", "completion_tokens"})});
  }
  {
    Event e;
    e.Kind = "attempt";
    e.Attempt = 1;
    e.Outcome = observe::Outcome::ParseError;
    e.Raw = "not json";
    // Two causes under one message. The checks at the end expect the code MODEL_OUTPUT, taken from
    // the identity passed first, and the outer text "planner: x" as the error.
    e.Err = failure::Wrap2("planner: x", failure::Error(failure::ErrModelOutput), failure::Error("y"));
    cases.push_back({"failed attempt at debug carries raw", e, "WARN", "attempt rejected: model output not parseable",
                     Keys({"library", "language", "component", "operation", "attempt", "outcome", "raw", "error_code",
                           "error_type", "error"})});
  }
  {
    Event e;
    e.Kind = "attempt";
    e.Outcome = observe::Outcome::OK;
    cases.push_back({"attempt without raw", e, "DEBUG", "attempt produced a valid AST",
                     Keys({"library", "language", "component", "operation", "attempt", "outcome"})});
  }
  {
    Event e;
    // Raw, Duration and Latency are all set to show that they belong to particular kinds: an
    // unknown kind writes none of them.
    e.Kind = "other";
    e.Raw = "kept out";
    e.Duration = 5ms;
    e.Latency = 5ms;
    cases.push_back({"unknown kind has no kind attributes", e, "INFO", "palimbra event",
                     Keys({"library", "language", "component", "operation", "attempt"})});
  }

  for (const Case& c : cases) {
    std::ostringstream out;
    // A fresh stream and logger for each case keep one event's line from being counted with
    // another's. Debug is the lowest level in the table, so no case is filtered out.
    Logger log = FrontEndLike(&out, Level::Debug);
    Observer o = LogObserver(&log);
    ASSERT_TRUE(static_cast<bool>(o));
    o(failure::Context(), c.event);
    auto lines = Lines(out.str());
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << out.str();
    const json::Value& l = lines[0].v;
    EXPECT_EQ(lines[0].keys, c.keys) << c.name << "\n" << out.str();
    EXPECT_EQ(Get(l, "level").str(), c.level) << c.name;
    EXPECT_EQ(Get(l, "msg").str(), c.msg) << c.name;
    // The logger's occurrence first, the event's last.
    if (lines[0].keys != c.keys) continue;  // the values below sit at known places only then
    // The key comparison just above has proved that both occurrences exist, which is what allows
    // the result of Nth to be dereferenced without a null check.
    EXPECT_EQ(Nth(l, "component", 0)->str(), "cli") << c.name;
    // The event's component depends on its kind: a model call is attributed to the provider and
    // everything else, unknown kinds included, to the engine.
    EXPECT_EQ(Nth(l, "component", 1)->str(), c.event.Kind == "model_call" ? "provider" : "engine") << c.name;
    EXPECT_EQ(Nth(l, "operation", 0)->str(), "generate") << c.name;
    EXPECT_EQ(Nth(l, "operation", 1)->str(), c.event.Kind) << c.name;
    EXPECT_EQ(Nth(l, "library", 1)->str(), "palimbra") << c.name;
    EXPECT_EQ(Nth(l, "language", 1)->str(), "c++") << c.name;
    EXPECT_TRUE(Get(l, "attempt").IsNumber()) << c.name;
    EXPECT_EQ(Get(l, "attempt").AsDouble(), static_cast<double>(c.event.Attempt)) << c.name;
  }

  // Values of the kind-specific attributes.
  auto line_of = [](const Event& e, Level level) {
    std::ostringstream out;
    Logger log = FrontEndLike(&out, level);
    LogObserver (&log)(failure::Context(), e);
    auto lines = Lines(out.str());
    // ASSERT_EQ can only be used in a function that returns void, so this lambda records the
    // failure and hands back a null value when nothing was written.
    EXPECT_EQ(lines.size(), 1u) << out.str();
    return lines.empty() ? json::Value() : lines[0].v;
  };
  {
    // This block and those after it pick cases by position: 0 and 1 are translate, 2 and 3 are
    // model calls, 5 is the failed attempt. A new case should go at the end of the list, or these
    // indexes shift.
    json::Value l = line_of(cases[0].event, Level::Debug);
    EXPECT_EQ(Get(l, "duration_ms").literal(), "1999");  // truncated, not rounded
    EXPECT_EQ(Get(l, "repair_attempts").literal(), "0");
  }
  {
    json::Value l = line_of(cases[1].event, Level::Debug);
    EXPECT_EQ(Get(l, "entity").str(), "orders");
    EXPECT_EQ(Get(l, "backend").str(), "sql");
    EXPECT_EQ(Get(l, "outcome").str(), "budget_exhausted");
    EXPECT_EQ(Get(l, "repair_attempts").literal(), "2");
    ASSERT_TRUE(Get(l, "warnings").IsArray());
    ASSERT_EQ(Get(l, "warnings").items().size(), 2u);
    EXPECT_EQ(Get(l, "warnings").items()[1].str(), "w2");
    ASSERT_TRUE(Get(l, "scope_keys").IsArray());
    EXPECT_EQ(Get(l, "scope_keys").items()[0].str(), "tenant_id");
    EXPECT_EQ(Get(l, "error_code").str(), "VALIDATION_FAILED");
    EXPECT_FALSE(Get(l, "error_type").str().empty());
    // The whole outer message is written, including its summary of the last error; the cause's own
    // text is not what is compared.
    EXPECT_EQ(Get(l, "error").str(), wrapped.message());
  }
  {
    json::Value l = line_of(cases[2].event, Level::Debug);
    EXPECT_EQ(Get(l, "duration_ms").literal(), "42");
    EXPECT_EQ(Get(l, "provider").str(), "openai");
    EXPECT_EQ(Get(l, "model").str(), "m-1");
  }
  {
    json::Value l = line_of(cases[3].event, Level::Debug);
    EXPECT_EQ(Get(l, "prompt_tokens").literal(), "10");
    EXPECT_EQ(Get(l, "completion_tokens").literal(), "5");
    EXPECT_EQ(Get(l, "hidden_tokens").literal(), "2");
    EXPECT_EQ(Get(l, "total_tokens").literal(), "17");
    EXPECT_EQ(Get(l, "finish_reason").str(), "stop");
  }
  {
    json::Value l = line_of(cases[5].event, Level::Debug);
    EXPECT_EQ(Get(l, "raw").str(), "not json");
    EXPECT_EQ(Get(l, "error_code").str(), "MODEL_OUTPUT");
    EXPECT_EQ(Get(l, "error").str(), "planner: x");
  }
}

TEST(LogObserverTest, LevelThresholdAndRaw) {
  Event ok;
  ok.Kind = "attempt";
  ok.Outcome = observe::Outcome::OK;
  ok.Raw = "{\"version\":\"1.0\"}";
  // A copy of ok, so it carries the same raw text. The missing raw key checked below is therefore
  // due to the logger's level and not to an empty field.
  Event bad = ok;
  bad.Outcome = observe::Outcome::ValidationError;
  Event call;
  call.Kind = "model_call";
  call.Outcome = observe::Outcome::TransportError;

  std::ostringstream out;
  Logger info = FrontEndLike(&out, Level::Info);
  Observer o = LogObserver(&info);
  o(failure::Context(), ok);    // debug: not written
  o(failure::Context(), bad);   // warn: written, but raw only at debug
  o(failure::Context(), call);  // warn: written
  auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_EQ(Get(lines[0].v, "msg").str(), "attempt rejected: validation failed");
  // Find is called directly because Get would record a failure for a missing key, and missing is
  // the wanted result here.
  EXPECT_EQ(lines[0].v.Find("raw"), nullptr);
  EXPECT_EQ(Get(lines[1].v, "msg").str(), "model call failed");
  EXPECT_EQ(Get(lines[1].v, "level").str(), "WARN");

  std::ostringstream err_only;
  // Both events are Warn, one step below this logger's threshold, so the stream must stay
  // completely empty.
  Logger error = FrontEndLike(&err_only, Level::Error);
  Observer oe = LogObserver(&error);
  oe(failure::Context(), bad);
  oe(failure::Context(), call);
  EXPECT_EQ(err_only.str(), "");

  // At debug the shortened raw text is written as the event carries it.
  std::ostringstream dbg;
  Logger debug = FrontEndLike(&dbg, Level::Debug);
  Event big = bad;
  // Called with 0 as its second argument, TruncateRaw keeps 4096 of the 5000 bytes and adds a note
  // of the 904 it cut. The expected string spells the ellipsis as its three UTF-8 bytes.
  big.Raw = TruncateRaw(std::string(5000, 'r'), 0);
  LogObserver (&debug)(failure::Context(), big);
  auto dl = Lines(dbg.str());
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(Get(dl[0].v, "raw").str(), std::string(4096, 'r') + "\xE2\x80\xA6 (904 bytes truncated)");
}

// A default-constructed logger differs from a null one: the pointer is valid, so an observer is
// made and called, and the event is dropped by a logger that is not enabled even for Error.
TEST(LogObserverTest, DiscardingLoggerWritesNothing) {
  Logger none;
  Observer o = LogObserver(&none);
  Event e;
  e.Kind = "translate";
  e.Outcome = observe::Outcome::BudgetExhausted;
  o(failure::Context(), e);  // must not crash and has nowhere to write
  EXPECT_FALSE(none.Enabled(Level::Error));
}

TEST(ErrorTypeNameTest, NamesTheConcreteType) {
  validate::ValidationErrors errs;
  errs.Errors.push_back({validate::Finding::UnknownField, "p", "f", "m", {}});
  const failure::Error list = validate::ToError(errs);
  const failure::Error plain("boom");
  const failure::Error unsupported = failure::MakeUnsupported("r");
  // Names are compared with one another and not with fixed spellings, so these checks hold however
  // the names are formed, provided that different error types yield different names.
  EXPECT_NE(errorTypeName(list), errorTypeName(plain));
  EXPECT_NE(errorTypeName(unsupported), errorTypeName(plain));
  EXPECT_NE(errorTypeName(list), errorTypeName(unsupported));
  EXPECT_FALSE(errorTypeName(plain).empty());
  // The outer error's own type, not a cause's.
  EXPECT_NE(errorTypeName(failure::Wrap("wrapped", list)), errorTypeName(list));
}

// Here the exact name matters: a provider error must appear as "ProviderError", with no namespace
// or decoration around it.
TEST(ErrorTypeNameTest, ProviderErrorIsNamed) {
  failure::ProviderError pe;
  pe.Kind = failure::ProviderErrorKind::Auth;
  EXPECT_EQ(errorTypeName(failure::newProviderError(pe)), "ProviderError");
}

}  // namespace
}  // namespace palimbra::cli
