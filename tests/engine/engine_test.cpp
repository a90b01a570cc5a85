#include "engine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "json/decode.h"
#include "json/reader.h"
#include "outcome/classify.h"
#include "policy/policy.h"
#include "provider/fallback.h"
#include "text/time.h"
#include "validate/errors.h"

namespace palimbra::engine {
namespace {

// `policy` is spliced into the configuration's policy object.
std::shared_ptr<const config::Config> Orders(std::string_view policy = "") {
  // Doubled braces are fmt escapes for literal ones, so the tail of the policy line prints an
  // opening brace, the spliced text and the closing braces. With the default empty argument the
  // policy comes out as an empty object. Text passed in needs no doubling, since fmt does not scan
  // its arguments.
  std::string doc = fmt::format(
      R"({{"entity":"orders","backends":{{"sql":{{"table":"orders"}}}},
        "fields":[{{"name":"id","type":"number","indexed":true}},
                  {{"name":"tenant_id","type":"string","indexed":true}},
                  {{"name":"region","type":"string","indexed":true}},
                  {{"name":"status","type":"enum","values":["paid","shipped"],"indexed":true}},
                  {{"name":"email","type":"string","indexed":true}},
                  {{"name":"created_at","type":"date","indexed":true}}],
        "policy":{{{}}}}})",
      policy);
  auto cfg = config::ParseConfig(doc);
  // ADD_FAILURE marks the test as failed but does not stop it, and the null result lets the
  // caller's ASSERT_TRUE(cfg) end the test before anything dereferences it.
  if (!cfg) {
    ADD_FAILURE() << "config does not load: " << cfg.error().message();
    return nullptr;
  }
  return *cfg;
}

// Builds a query from JSON text. A parse or decode error is recorded as a test failure and the
// query is still returned, empty or partly filled, because gtest's fatal assertions cannot be used
// in a function that returns a value.
ast::Query Tree(std::string_view text) {
  ast::Query q;
  auto v = json::Parse(text);
  if (!v) {
    ADD_FAILURE() << "bad test tree: " << v.error().message();
    return q;
  }
  json::Decoder d(true);
  ast::DecodeQuery(d, *v, q);
  if (!d.ok()) ADD_FAILURE() << "tree does not decode: " << d.error()->message();
  return q;
}

// Parses scope text. On bad input the test is marked failed and a default value is returned, which
// the engine treats as no scope.
json::Value Scope(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) ADD_FAILURE() << "bad test scope";
  return v ? *v : json::Value();
}

const char kValidTree[] =
    R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// Well formed except for the field name "stauts", which the configuration does not define, so it
// decodes cleanly and fails only in validation with an unknown-field finding.
const char kInvalidTree[] =
    R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"stauts","operator":"equals","value":{"kind":"string","v":"x"}}})";

TEST(EngineTest, FreshDefaults) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  std::unique_ptr<Engine> e = New(cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Options().MaxRepairs, 2);
  EXPECT_EQ(e->Options().MaxRawLength, 0);
  EXPECT_FALSE(static_cast<bool>(e->Options().Observe));
  EXPECT_FALSE(static_cast<bool>(e->Options().Now));
  EXPECT_FALSE(e->Options().ScopeInAST);
  EXPECT_NE(e->Provider(), nullptr);
  // Comparing addresses shows that the engine keeps the shared configuration it was given and does
  // not copy it.
  EXPECT_EQ(&e->Config(), cfg.get());
  EXPECT_EQ(e->Backends(), (std::vector<std::string>{"elasticsearch", "mongo", "mysql", "opensearch", "sql"}));
}

// A provider with a fixed "{}" reply. The tests use it for its address, to check that the engine
// hands back the very object it was built with.
class RecordingProvider : public provider::ModelProvider {
 public:
  failure::Result<provider::ModelReply> Complete(const failure::Context&, std::string_view, std::string_view) override {
    provider::ModelReply reply;
    reply.Text = "{}";
    return reply;
  }
};

TEST(EngineTest, CallerProviderAndObserverSetter) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto p = std::make_shared<RecordingProvider>();
  std::unique_ptr<Engine> e = NewWithProvider(cfg, p);
  EXPECT_EQ(e->Provider(), p.get());
  int calls = 0;
  // The observer is set through the base interface, so this also checks that an engine can be used
  // as an ObserverSetter.
  observe::ObserverSetter* setter = e.get();
  setter->SetObserver([&](const failure::Context&, observe::Event) { ++calls; });
  ASSERT_TRUE(static_cast<bool>(e->Options().Observe));
  // Calling the stored function directly proves that the setter replaced the option on this
  // engine, without running a translation to produce an event.
  e->Options().Observe(failure::Context(), observe::Event{});
  EXPECT_EQ(calls, 1);
}

// Checks when the model settings yield a fallback chain and when they yield one client. In the
// first row "model" and the one "models" entry both name a provider, giving a chain of 2. In the
// second row the extra entries carry only a key variable or a protocol, and the result is still a
// single client.
TEST(EngineTest, ProviderComesFromEveryModelBlock) {
  struct Case {
    std::string models;  // the "model" and "models" members
    size_t chain;        // 0: a single client
  };
  const Case cases[] = {
      {R"("model":{"provider":"openai","model":"m"},"models":[{"provider":"anthropic"}])", 2},
      {R"("model":{"provider":"openai","model":"m"},"models":[{"apiKeyEnv":"X"},{"protocol":"openai"}])", 0},
      {R"("models":[{"provider":"anthropic"}])", 0},
      {R"("model":{"apiKeyEnv":"X"})", 0},
  };
  for (const Case& c : cases) {
    // The models text goes in through its own placeholder, so its braces stay single while those
    // of the surrounding template are doubled.
    auto cfg = config::ParseConfig(fmt::format(R"({{"entity":"orders",{},"backends":{{"sql":{{"table":"orders"}}}},)"
                                               R"("fields":[{{"name":"id","type":"number","indexed":true}}]}})",
                                               c.models));
    ASSERT_TRUE(cfg) << c.models << ": " << cfg.error().message();
    auto e = New(*cfg);
    // The cast gives null when the provider is not a chain, which is how the rows with 0 are told
    // apart from the others.
    auto* chain = dynamic_cast<provider::FallbackProvider*>(e->Provider());
    if (c.chain == 0) {
      EXPECT_EQ(chain, nullptr) << c.models;
      EXPECT_NE(e->Provider(), nullptr) << c.models;
    } else {
      ASSERT_NE(chain, nullptr) << c.models;
      EXPECT_EQ(chain->Size(), c.chain) << c.models;
    }
  }
}

// The tree and the scope are both wrong here. GenerateFrom must report the tree, while ApplyScope
// reports the scope for the same pair, which shows that ApplyScope does not validate the tree
// first.
TEST(EngineTest, GenerateValidatesBeforeTheScope) {
  auto cfg = Orders(R"("requiredScope":{"mode":"fields","fields":["tenant_id"]})");
  ASSERT_TRUE(cfg);
  auto e = New(cfg);
  const ast::Query bad = Tree(kInvalidTree);
  const json::Value bad_scope = Scope(R"({"region":"eu"})");  // lacks the required tenant_id

  auto gen = e->GenerateFrom(bad, "sql", bad_scope);
  ASSERT_FALSE(gen.has_value());
  EXPECT_EQ(outcome::Word(outcome::Classify(&gen.error())), "VALIDATION_FAILED") << gen.error().message();
  // The typed list must be reachable from the returned error, so that callers can read each
  // finding's code as well as the text.
  const auto* list = gen.error().As<validate::ValidationErrors>();
  ASSERT_NE(list, nullptr);
  ASSERT_FALSE(list->Errors.empty());
  EXPECT_EQ(list->Errors[0].Code, validate::Finding::UnknownField);
  // Returned unchanged: the error is the list's own.
  EXPECT_EQ(gen.error().message(), list->Error());

  auto scoped = e->ApplyScope(bad, bad_scope);
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(outcome::Word(outcome::Classify(&scoped.error())), "INVALID_SCOPE");
  EXPECT_EQ(scoped.error().message(),
            "invalid scope: this config requires scope key(s) \"tenant_id\", which the scope did not provide; "
            "pass a value for each");

  // A valid tree with the same scope fails on the scope in both.
  auto gen2 = e->GenerateFrom(Tree(kValidTree), "sql", bad_scope);
  ASSERT_FALSE(gen2.has_value());
  EXPECT_EQ(gen2.error().message(), scoped.error().message());
  EXPECT_EQ(outcome::Word(outcome::Classify(&gen2.error())), "INVALID_SCOPE");
}

// Each call also carries an invalid tree and lacks the required scope, so getting the backend
// error proves that lookup precedes both checks. Names must match exactly: " sql" and "SQL" are
// unknown, and the name is quoted with inner quotes escaped.
TEST(EngineTest, UnknownBackendComesFirst) {
  auto cfg = Orders(R"("requiredScope":{"mode":"any"})");
  ASSERT_TRUE(cfg);
  auto e = New(cfg);
  const std::string registered = " (registered: elasticsearch, mongo, mysql, opensearch, sql)";
  struct Case {
    std::string backend;
    std::string quoted;
  };
  const Case cases[] = {
      {"oracle", "\"oracle\""}, {"", "\"\""}, {" sql", "\" sql\""}, {"SQL", "\"SQL\""}, {"a\"b", "\"a\\\"b\""}};
  for (const Case& c : cases) {
    auto r = e->GenerateFrom(Tree(kInvalidTree), c.backend, json::Value());
    ASSERT_FALSE(r.has_value()) << c.backend;
    EXPECT_EQ(r.error().message(), "unknown backend " + c.quoted + registered);
    EXPECT_EQ(outcome::Word(outcome::Classify(&r.error())), "INTERNAL");
  }
}

TEST(EngineTest, ClockDrivesRelativeDates) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto instant = text::ParseRFC3339("2024-03-01T12:00:00.5Z");
  ASSERT_TRUE(instant.has_value());
  int reads = 0;
  // The lambda captures this pointer by reference, so pointing it at another instant later changes
  // the engine's time without building a new engine.
  const text::Instant* clock = &*instant;
  EngineOptions opts;
  opts.Now = [&] {
    ++reads;
    return *clock;
  };
  auto e = New(cfg, std::move(opts));
  const ast::Query q = Tree(
      R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"created_at","operator":"after",
          "value":{"kind":"relative_date","unit":"day","amount":-1}}})");
  auto r = e->GenerateFrom(q, "sql", json::Value());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Only a lower bound is checked, so the engine may read the clock more than once per call.
  EXPECT_GE(reads, 1);
  ASSERT_EQ(r->Result.Args.size(), 1u) << r->Result.SQL;
  ASSERT_TRUE(r->Result.Args[0].IsString());
  // One day before 1 March 2024 is 29 February, as 2024 is a leap year. The half second of the
  // clock is kept in the argument.
  EXPECT_EQ(r->Result.Args[0].str(), "2024-02-29T12:00:00.5Z");

  // Months overflow into the next month from the same instant.
  auto end_of_month = text::ParseRFC3339("2023-03-31T00:00:00Z");
  ASSERT_TRUE(end_of_month.has_value());
  clock = &*end_of_month;
  auto r2 = e->GenerateFrom(
      Tree(R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"created_at","operator":"after",
              "value":{"kind":"relative_date","unit":"month","amount":-1}}})"),
      "mysql", json::Value());
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  ASSERT_EQ(r2->Result.Args.size(), 1u);
  // One month before 31 March is 31 February. February 2023 has 28 days, so the 3 extra days carry
  // over to 3 March instead of being clamped to the 28th.
  EXPECT_EQ(r2->Result.Args[0].str(), "2023-03-03T00:00:00Z");
}

TEST(EngineTest, ApplyScopeWithoutScope) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto e = New(cfg);
  const ast::Query q = Tree(kValidTree);
  // A default value, an empty map and a parsed empty object must all count as no scope.
  for (const json::Value& empty : {json::Value(), json::Value::Map(), Scope("{}")}) {
    auto r = e->ApplyScope(q, empty);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->second.empty());
    // Pointer equality shows that the filter is shared with the input, not rebuilt, when there is
    // nothing to add.
    EXPECT_EQ(r->first.Filter.get(), q.Filter.get());
    EXPECT_EQ(ast::ToJSON(r->first), ast::ToJSON(q));
  }

  for (std::string_view policy :
       {R"("requiredScope":{"mode":"fields","fields":["tenant_id"]})", R"("requiredScope":{"mode":"any"})"}) {
    // The same absent scope becomes an error once the policy requires one, whether it names the
    // fields or accepts any.
    auto strict = New(Orders(policy));
    auto r = strict->ApplyScope(q, json::Value());
    ASSERT_FALSE(r.has_value()) << policy;
    EXPECT_EQ(outcome::Word(outcome::Classify(&r.error())), "INVALID_SCOPE") << policy;
    EXPECT_TRUE(r.error().message().starts_with("invalid scope: this config requires ")) << r.error().message();
  }
}

TEST(EngineTest, GenerateScopesWithoutTouchingTheCallerTree) {
  // One filter node allowed: the two scope filters must not count against it.
  auto cfg = Orders(R"("maxFilterNodes":1)");
  ASSERT_TRUE(cfg);
  auto e = New(cfg);
  const ast::Query q = Tree(kValidTree);
  const json::Value before = ast::ToJSON(q);
  auto r = e->GenerateFrom(q, "sql", Scope(R"({"tenant_id":"acme","region":"eu"})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Result.Backend, "sql");
  // Scope filters in key order, before the caller's condition.
  ASSERT_EQ(r->Result.Args.size(), 3u) << r->Result.SQL;
  EXPECT_EQ(r->Result.Args[0].str(), "eu");
  EXPECT_EQ(r->Result.Args[1].str(), "acme");
  EXPECT_EQ(r->Result.Args[2].str(), "paid");
  EXPECT_EQ(ast::ToJSON(q), before);

  auto scoped = e->ApplyScope(q, Scope(R"({"tenant_id":"acme","region":"eu"})"));
  ASSERT_TRUE(scoped.has_value());
  ASSERT_EQ(scoped->second.size(), 2u);
  EXPECT_EQ(scoped->second.At(0).Field, "region");
  EXPECT_EQ(scoped->second.At(1).Field, "tenant_id");
  EXPECT_NE(ast::ToJSON(scoped->first), before);
  EXPECT_EQ(ast::ToJSON(q), before);
  // The generated query comes with the tree and filters it was built from.
  EXPECT_EQ(ast::ToJSON(r->Scoped()), ast::ToJSON(scoped->first));
  ASSERT_EQ(r->Filters.size(), 2u);
  EXPECT_EQ(r->Filters.At(0).Field, "region");

  // A scope normalised beforehand gives the same query.
  auto filters = e->NormalizeScope(Scope(R"({"tenant_id":"acme","region":"eu"})"));
  ASSERT_TRUE(filters.has_value());
  auto again = e->GenerateScoped(q, "sql", *filters);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Result.SQL, r->Result.SQL);
  EXPECT_EQ(again->Result.Args, r->Result.Args);
  EXPECT_EQ(ast::ToJSON(again->Scoped()), ast::ToJSON(r->Scoped()));
  // Lookup and validation still come first.
  auto unknown = e->GenerateScoped(q, "nope", *filters);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), e->Registry().UnknownBackend("nope").message());
  auto invalid = e->GenerateScoped(Tree(kInvalidTree), "sql", *filters);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(outcome::Word(outcome::Classify(&invalid.error())), "VALIDATION_FAILED");
}

TEST(EngineTest, ValidateAndGeneratorErrors) {
  // The rule says that a query filtering on email must also filter on tenant_id or region. The
  // tree below filters on email alone, so it is valid against the fields but breaks the policy.
  auto cfg = Orders(
      R"("requires":[{"when":{"field":"email"},"requireAlsoOneOf":["tenant_id","region"],"message":"email needs a tenant"}])");
  ASSERT_TRUE(cfg);
  auto e = New(cfg);
  const ast::Query q = Tree(
      R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"email","operator":"equals","value":{"kind":"string","v":"a@b"}}})");
  auto v = e->Validate(q);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(outcome::Word(outcome::Classify(&v.error())), "POLICY_VIOLATION");
  const auto* p = v.error().As<policy::PolicyViolationError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Field, "email");
  EXPECT_EQ(p->RequireAlsoOneOf, (std::vector<std::string>{"tenant_id", "region"}));
  EXPECT_EQ(v.error().message(), "email needs a tenant");
  EXPECT_TRUE(e->Validate(Tree(kValidTree)).has_value());

  // The same violation through the generate path.
  auto g = e->GenerateFrom(q, "sql", json::Value());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(outcome::Word(outcome::Classify(&g.error())), "POLICY_VIOLATION");

  // A generator's own failure comes back as it is: no identity, no list.
  auto m = e->GenerateFrom(Tree(kValidTree), "mongo", json::Value());
  // The configuration has only an sql block, and this test does not fix whether mongo succeeds. If
  // it fails, the error must classify as INTERNAL and not as a fault in the query.
  if (!m.has_value()) {
    EXPECT_EQ(outcome::Word(outcome::Classify(&m.error())), "INTERNAL") << m.error().message();
  }
}

}  // namespace
}  // namespace palimbra::engine
