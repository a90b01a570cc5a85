// Whole requests through the request cycle (in process, and a few through
// the real executable): every failure of dispatch with its code and message,
// the success documents of validate and generate, and the diagnostics lines
// that accompany them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "cli/dispatch.h"
#include "cli/run.h"
#include "config/load.h"
#include "config/records.h"
#include "engine/engine.h"
#include "explain/explain.h"
#include "json/decode.h"
#include "json/reader.h"
#include "scope/scope.h"

namespace palimbra::cli {
namespace {

// Builds JSON request texts from the constants below, passes them through Main by way of Call, and
// compares exit status, parsed response and error stream with what is expected. Where wording or
// SQL belongs to another module, the expected value comes from calling that module directly
// (config, scope, explain, engine), so the tests follow its changes. To look inside dispatch,
// ProbeFactory supplies engines whose provider is a ProbeProvider, which records the engine's
// settings. DispatchProcessTest repeats a few requests by starting the executable through a shell,
// with the streams redirected to files in a temporary directory.
const std::string kConfig =
    R"({"entity":"orders","backends":{"sql":{"table":"sales.orders"},"mysql":{"table":"orders"}},)"
    R"("fields":[{"name":"id","type":"number","indexed":true},{"name":"tenant_id","type":"string","indexed":true},)"
    R"({"name":"status","type":"enum","values":["paid","shipped"],"indexed":true},)"
    R"({"name":"total","type":"number"},{"name":"email","type":"string","indexed":true}],)"
    R"("defaults":{"limit":50,"maxLimit":500},)"
    R"("policy":{"requires":[{"when":{"field":"email"},"requireAlsoOneOf":["status"],"message":"filter on status too"}]}})";

// Tree keys in the order the response writer uses, so texts compare whole.
const std::string kTree =
    R"({"version":"1.0","entity":"orders","select":["id","total"],"filter":{"type":"logical","op":"AND","children":[)"
    R"({"type":"comparison","field":"status","operator":"in","value":{"kind":"array","v":["paid","shipped"]}},)"
    R"({"type":"comparison","field":"total","operator":"gte","value":{"kind":"number","v":100}}]},)"
    R"("sort":[{"field":"id","dir":"DESC"}],"limit":20})";
// The field name "stauts" is deliberately not one that kConfig declares, so this tree decodes but
// fails validation with a single unknown_field entry. Correcting the spelling would turn the
// failure cases that use it into successes.
const std::string kBadTree =
    R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"stauts","operator":"equals","value":{"kind":"string","v":"paid"}}})";
// Valid as a tree, but it filters on email alone. The policy in kConfig demands a filter on status
// as well whenever email is filtered, so this ends in a policy violation and not in a validation
// failure.
const std::string kPolicyTree =
    R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"email","operator":"equals","value":{"kind":"string","v":"a@b.c"}}})";
// Tail of each unknown back end message. The list is spelled out in alphabetical order, so
// registering or removing a back end means changing this text too.
const std::string kRegistered = " (registered: elasticsearch, mongo, mysql, opensearch, sql)";

// What one request produced, whether run in process or through the executable. A status of -1
// means that no exit status was obtained, and resp keeps its default value when the output could
// not be parsed as JSON.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
  json::Value resp;
};

// Runs one request in process, with string streams for the three standard streams and a map in
// place of the environment. A name missing from the map reads as unset. Each response must parse
// as JSON, whether it reports success or failure; otherwise the test is marked failed with the
// request shown. The default, empty factory leaves the choice of engine to Main.
Result Call(const std::string& request, const std::vector<std::string>& args = {},
            const std::map<std::string, std::string>& env = {}, engine::Factory engines = {}) {
  std::istringstream in(request);
  std::ostringstream out, err;
  Result r;
  // The look-up captures its own copy of env, so it does not depend on how long the caller's map
  // lives. The output strings are read only after Main has returned.
  r.status = Main(
      args, in, out, err,
      [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      std::move(engines));
  r.out = out.str();
  r.err = err.str();
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v.has_value()) << request << "\n" << r.out;
  if (v) r.resp = std::move(*v);
  return r;
}

// Reads a string member without dereferencing a missing one. A key that is absent and one that
// holds another type both give "<absent>", which stays distinct from a member that is present but
// empty.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f != nullptr && f->IsString() ? f->str() : std::string("<absent>");
}

// Gives the message the configuration parser itself produces for a bad document, so the table
// compares against that and not a copied text. If the document unexpectedly parses, the test is
// marked failed and the result is empty.
std::string ConfigError(const std::string& doc) {
  auto c = config::ParseConfig(doc);
  EXPECT_FALSE(c.has_value()) << doc;
  return c.has_value() ? std::string() : c.error().message();
}

TEST(DispatchE2ETest, FailureTable) {
  // A fragment without surrounding braces or commas, so each request can place it before or after
  // its other members. The cases must supply the separators themselves.
  const std::string cfg = R"("config":)" + kConfig;
  const std::string bad_cfg_doc = R"({"entity":"orders","fields":[]})";
  const std::string bad_cfg = R"("config":)" + bad_cfg_doc;
  struct Case {
    std::string request;
    std::string code;
    // An empty message here means that only the presence of some text is checked, not its wording.
    // That is used for validation and generator failures.
    std::string message;
    std::string op;  // "<absent>" when the response carries none
  };
  // Many rows hold two or more faults at once, and the code expected shows which check runs first.
  // Names are quoted with escapes in the message but returned unchanged in op: for "drop\ttable"
  // the message shows a backslash and a t, while op holds a real tab. A query made only of blanks,
  // Unicode ones included, counts as empty, yet a blank beside a back end name is not trimmed, so
  // " sql" is unknown.
  const std::vector<Case> cases = {
      {"{}", "INVALID_REQUEST", "request is missing \"op\" (expected one of: translate, generate, validate, version)",
       "<absent>"},
      {"null", "INVALID_REQUEST", "request is missing \"op\" (expected one of: translate, generate, validate, version)",
       "<absent>"},
      {R"({"op":"",)" + cfg + R"(,"ast":)" + kTree + "}", "INVALID_REQUEST",
       "request is missing \"op\" (expected one of: translate, generate, validate, version)", "<absent>"},
      {R"({"op":"Version"})", "UNKNOWN_OP",
       "unknown op \"Version\" (expected one of: translate, generate, validate, version)", "Version"},
      {R"({"op":"drop\ttable",)" + cfg + "}", "UNKNOWN_OP",
       "unknown op \"drop\\ttable\" (expected one of: translate, generate, validate, version)", "drop\ttable"},
      {R"({"op":"translate","query":"paid orders"})", "INVALID_REQUEST",
       "op \"translate\" requires a \"config\" object", "translate"},
      {R"({"op":"generate","ast":)" + kTree + "}", "INVALID_REQUEST", "op \"generate\" requires a \"config\" object",
       "generate"},
      {R"({"op":"validate"})", "INVALID_REQUEST", "op \"validate\" requires a \"config\" object", "validate"},
      {R"({"op":"generate","config":null,"ast":)" + kTree + "}", "INVALID_CONFIG", ConfigError("null"), "generate"},
      {R"({"op":"generate",)" + bad_cfg + R"(,"ast":)" + kTree + "}", "INVALID_CONFIG", ConfigError(bad_cfg_doc),
       "generate"},
      // validate: the configuration is read before the missing tree is noticed.
      {R"({"op":"validate",)" + bad_cfg + "}", "INVALID_CONFIG", ConfigError(bad_cfg_doc), "validate"},
      {R"({"op":"validate",)" + cfg + "}", "INVALID_REQUEST", "op \"validate\" requires an \"ast\" object", "validate"},
      {R"({"op":"generate",)" + cfg + "}", "INVALID_REQUEST", "op \"generate\" requires an \"ast\" object", "generate"},
      {R"({"op":"generate",)" + cfg + R"(,"ast":null})", "INVALID_REQUEST",
       "op \"generate\" requires an \"ast\" object", "generate"},
      // translate: configuration, then back end, then the question.
      {R"({"op":"translate","backend":"oracle","query":"  ",)" + bad_cfg + "}", "INVALID_CONFIG",
       ConfigError(bad_cfg_doc), "translate"},
      {R"({"op":"translate","backend":"oracle","query":"  ",)" + cfg + "}", "UNKNOWN_BACKEND",
       "unknown backend \"oracle\"" + kRegistered, "translate"},
      {R"({"op":"translate","backend":"mysql","query":" \t\n",)" + cfg + "}", "INVALID_REQUEST",
       "op \"translate\" requires a non-empty \"query\" string", "translate"},
      {R"({"op":"translate",)" + cfg + "}", "INVALID_REQUEST", "op \"translate\" requires a non-empty \"query\" string",
       "translate"},
      {R"({"op":"translate","query":"\u00a0\u3000\u2003",)" + cfg + "}", "INVALID_REQUEST",
       "op \"translate\" requires a non-empty \"query\" string", "translate"},
      {R"({"op":"generate","backend":"\u00a0sql",)" + cfg + R"(,"ast":)" + kTree + "}", "UNKNOWN_BACKEND",
       "unknown backend \"\\u00a0sql\"" + kRegistered, "generate"},
      {R"({"op":"generate","backend":" sql",)" + cfg + R"(,"ast":)" + kTree + "}", "UNKNOWN_BACKEND",
       "unknown backend \" sql\"" + kRegistered, "generate"},
      {R"({"op":"generate","backend":"Mongo",)" + cfg + R"(,"ast":)" + kBadTree + "}", "UNKNOWN_BACKEND",
       "unknown backend \"Mongo\"" + kRegistered, "generate"},
      // generate: the scope is judged before the tree.
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kBadTree + R"(,"scope":{"tenant_id":""}})", "INVALID_SCOPE",
       "invalid scope: field \"tenant_id\" has an empty value; a scope value must not be blank (omit the key to "
       "skip the filter, or pass a real value)",
       "generate"},
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kTree + R"(,"scope":{"tenant_id":null}})", "INVALID_SCOPE",
       "invalid scope: field \"tenant_id\" has a nil value; omit the key to skip the filter, or pass an explicit "
       "value",
       "generate"},
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kTree + R"(,"options":{"maxRepairs":-1}})", "INVALID_REQUEST",
       "options.maxRepairs must be 0 or more, got -1", "generate"},
      {R"({"op":"generate",)" + bad_cfg + R"(,"ast":)" + kTree + R"(,"options":{"maxRepairs":-1}})", "INVALID_CONFIG",
       ConfigError(bad_cfg_doc), "generate"},
      // The back end is checked before the tree's presence.
      {R"({"op":"generate","backend":"oracle",)" + cfg + "}", "UNKNOWN_BACKEND",
       "unknown backend \"oracle\"" + kRegistered, "generate"},
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kBadTree + "}", "VALIDATION_FAILED", "", "generate"},
      {R"({"op":"validate",)" + cfg + R"(,"ast":)" + kPolicyTree + "}", "POLICY_VIOLATION", "filter on status too",
       "validate"},
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kPolicyTree + "}", "POLICY_VIOLATION", "filter on status too",
       "generate"},
      // A generator failure in generate.
      {R"({"op":"generate","config":{"entity":"orders","fields":[{"name":"id","type":"number","returnable":false}]},)"
       R"("ast":{"version":"1.0","entity":"orders"}})",
       "GENERATE_FAILED", "", "generate"},
  };
  for (const Case& c : cases) {
    Result r = Call(c.request);
    EXPECT_EQ(r.status, 1) << c.request;
    // No log level is given by flag, environment or option, so even a failing request must leave
    // the error stream empty.
    EXPECT_EQ(r.err, "") << c.request;
    // Fatal, because the next line dereferences the same member.
    ASSERT_NE(r.resp.Find("success"), nullptr) << r.out;
    EXPECT_FALSE(r.resp.Find("success")->AsBool()) << c.request;
    EXPECT_EQ(Str(r.resp, "protocol"), "1.2") << c.request;
    EXPECT_EQ(Str(r.resp, "op"), c.op) << c.request;
    EXPECT_EQ(Str(r.resp, "code"), c.code) << c.request << "\n" << r.out;
    if (!c.message.empty()) {
      EXPECT_EQ(Str(r.resp, "message"), c.message) << c.request;
    } else {
      EXPECT_FALSE(Str(r.resp, "message").empty()) << c.request;
    }
    // Two members belong to one code each: policyError accompanies only a policy violation, and
    // details only a validation failure. Comparing presence with these flags checks both
    // directions, so a member that turns up under the wrong code fails as well.
    const bool policy = c.code == "POLICY_VIOLATION";
    const bool validation = c.code == "VALIDATION_FAILED";
    EXPECT_EQ(r.resp.Find("policyError") != nullptr, policy) << c.request;
    EXPECT_EQ(r.resp.Find("details") != nullptr, validation) << c.request;
    // Members of a success document must not appear in a failure, not even the back end's name or
    // the tree that the request supplied.
    for (const char* key : {"sql", "args", "ast", "explain", "scope", "backend"}) {
      EXPECT_EQ(r.resp.Find(key), nullptr) << key << " in " << r.out;
    }
  }
}

TEST(DispatchE2ETest, FailureDetails) {
  Result v = Call(R"({"op":"generate","config":)" + kConfig + R"(,"ast":)" + kBadTree + "}");
  const json::Value* details = v.resp.Find("details");
  ASSERT_NE(details, nullptr) << v.out;
  ASSERT_EQ(details->items().size(), 1u) << v.out;
  // A reference into the response held by v, so v has to stay alive and unchanged while d is in
  // use.
  const json::Value& d = details->items()[0];
  EXPECT_EQ(Str(d, "code"), "unknown_field");
  EXPECT_EQ(Str(d, "field"), "stauts");
  // The entry's full text: its path, then its message.
  EXPECT_EQ(Str(d, "message").rfind(Str(d, "path") + ": ", 0), 0u) << v.out;
  // With a single entry in details, the top-level message is that entry's text, path included.
  EXPECT_EQ(Str(v.resp, "message"), Str(d, "message"));

  // The policy failure passes on the parts of the rule that was broken: the field that triggered
  // it, the list of fields of which one is needed, and the message written in the configuration.
  Result p = Call(R"({"op":"validate","config":)" + kConfig + R"(,"ast":)" + kPolicyTree + "}");
  const json::Value* pe = p.resp.Find("policyError");
  ASSERT_NE(pe, nullptr) << p.out;
  EXPECT_EQ(Str(*pe, "field"), "email");
  ASSERT_NE(pe->Find("requireAlsoOneOf"), nullptr);
  ASSERT_EQ(pe->Find("requireAlsoOneOf")->items().size(), 1u);
  EXPECT_EQ(pe->Find("requireAlsoOneOf")->items()[0].str(), "status");
  EXPECT_EQ(Str(*pe, "message"), "filter on status too");
}

ast::Query Decode(const std::string& tree) {
  ast::Query q;
  json::Decoder d(true);
  json::Value doc = *json::Parse(tree);
  ast::DecodeQuery(d, doc, q);
  EXPECT_TRUE(d.ok());
  return q;
}

// Parses kConfig afresh on each call, so every caller holds a configuration of its own. Tests that
// need the same one in several calls keep the returned pointer.
std::shared_ptr<const config::Config> Cfg() {
  auto c = config::ParseConfig(kConfig);
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(DispatchE2ETest, ValidateSuccess) {
  const ast::Query tree = Decode(kTree);
  // The temporary pointer from Cfg keeps the configuration alive until the end of this statement,
  // and the explanation is stored as a string of its own, so nothing refers to the configuration
  // afterwards.
  const std::string expected_explain = explain::Explain(&tree, Cfg().get());
  // The back end and the scope play no part in validate.
  for (const std::string& extra :
       {std::string(), std::string(R"(,"backend":"oracle")"), std::string(R"(,"scope":{"tenant_id":""})"),
        std::string(R"(,"backend":" sql","scope":{"nope":[]},"options":{"scopeInAst":true})")}) {
    // Each extra starts with its own comma and is appended after the tree. The same members make
    // generate fail, with UNKNOWN_BACKEND for "oracle" and INVALID_SCOPE for an empty tenant_id,
    // so success here shows that validate does not judge them.
    Result r = Call(R"({"op":"validate","config":)" + kConfig + R"(,"ast":)" + kTree + extra + "}");
    EXPECT_EQ(r.status, 0) << extra << "\n" << r.out;
    ASSERT_NE(r.resp.Find("success"), nullptr);
    EXPECT_TRUE(r.resp.Find("success")->AsBool());
    EXPECT_EQ(Str(r.resp, "op"), "validate");
    ASSERT_NE(r.resp.Find("ast"), nullptr);
    EXPECT_EQ(*r.resp.Find("ast"), *json::Parse(kTree)) << r.out;
    EXPECT_EQ(Str(r.resp, "explain"), expected_explain);
    // warnings must be absent too, although the tree filters on total, which is not indexed and
    // does bring a warning in generate.
    for (const char* key : {"sql", "args", "scope", "backend", "code", "message", "warnings"}) {
      EXPECT_EQ(r.resp.Find(key), nullptr) << key << " in " << r.out;
    }
  }
}

TEST(DispatchE2ETest, GenerateSuccess) {
  auto cfg = Cfg();
  const ast::Query tree = Decode(kTree);
  json::Value scope = *json::Parse(R"({"tenant_id":"acme","region":"eu"})");
  auto filters = scope::Normalize(scope, *cfg);
  ASSERT_TRUE(filters.has_value()) << filters.error().message();
  const ast::Query scoped = scope::Apply(tree, *filters);

  struct Case {
    std::string backend_key;  // request text for the back end
    std::string backend;      // the one used
    bool scope_in_ast;
  };
  const Case cases[] = {
      {"", "sql", false},
      {R"("backend":"  ",)", "sql", false},
      {R"("backend":"mysql",)", "mysql", true},
  };
  for (const Case& c : cases) {
    auto want = engine::New(cfg)->GenerateFrom(tree, c.backend, scope);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    std::string options = c.scope_in_ast ? R"({"scopeInAst":true,"maxRepairs":null})" : R"({"maxRepairs":null})";
    Result r = Call(R"({"op":"generate",)" + c.backend_key + R"("config":)" + kConfig + R"(,"ast":)" + kTree +
                    R"(,"scope":{"tenant_id":"acme","region":"eu"},"options":)" + options + "}");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    ASSERT_NE(r.resp.Find("success"), nullptr);
    EXPECT_TRUE(r.resp.Find("success")->AsBool()) << r.out;
    EXPECT_EQ(Str(r.resp, "op"), "generate");
    EXPECT_EQ(Str(r.resp, "backend"), c.backend);
    EXPECT_EQ(Str(r.resp, "sql"), want->Result.SQL);
    ASSERT_NE(r.resp.Find("args"), nullptr) << r.out;
    EXPECT_EQ(r.resp.Find("args")->items(), want->Result.Args);
    ASSERT_EQ(want->Result.Args.size(), 5u);
    EXPECT_EQ(want->Result.Args[0].str(), "eu");  // the scope's values come first
    // Warnings of the generation result.
    std::vector<std::string> warnings;
    if (const json::Value* w = r.resp.Find("warnings")) {
      for (const auto& s : w->items()) warnings.push_back(s.str());
    }
    EXPECT_EQ(warnings, want->Result.Warnings);
    EXPECT_FALSE(warnings.empty());  // total is not indexed
    // The normalised scope, in key order.
    const json::Value* s = r.resp.Find("scope");
    ASSERT_NE(s, nullptr) << r.out;
    ASSERT_EQ(s->items().size(), 2u);
    EXPECT_EQ(s->items()[0], scope::ToJSON(filters->At(0)));
    EXPECT_EQ(s->items()[1], scope::ToJSON(filters->At(1)));
    EXPECT_EQ(Str(s->items()[0], "field"), "region");
    ASSERT_NE(s->items()[0].Find("declared"), nullptr);
    EXPECT_FALSE(s->items()[0].Find("declared")->AsBool());
    ASSERT_NE(s->items()[1].Find("declared"), nullptr);
    EXPECT_TRUE(s->items()[1].Find("declared")->AsBool());
    // The caller's tree, or the scoped one on request; the explanation is of
    // the scoped tree either way.
    ASSERT_NE(r.resp.Find("ast"), nullptr);
    EXPECT_EQ(*r.resp.Find("ast"), ast::ToJSON(c.scope_in_ast ? scoped : tree)) << r.out;
    EXPECT_EQ(Str(r.resp, "explain"), explain::Explain(&scoped, cfg.get()));
    EXPECT_NE(Str(r.resp, "explain"), explain::Explain(&tree, cfg.get()));
    EXPECT_EQ(r.resp.Find("code"), nullptr);
  }
}

// Lists long enough to be held packed by the reader answer exactly as
// short ones do: every element bound in order, the tree echoed, the
// explanation listing them, and a bad element named where it sits.
TEST(DispatchE2ETest, LongListsAnswerLikeShortOnes) {
  // nums becomes 0,1,...,99 and strs becomes "r0","r1",...,"r99", both without brackets, so that
  // single elements can be exchanged by text replacement further down.
  std::string nums, strs;
  for (int i = 0; i < 100; ++i) {
    nums += fmt::format("{}{}", i ? "," : "", i);
    strs += fmt::format(R"({}"r{}")", i ? "," : "", i);
  }
  auto request = [&](const std::string& list, const std::string& scope) {
    return R"({"op":"generate","config":)" + kConfig +
           R"(,"ast":{"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"id","operator":"in",)"
           R"("value":{"kind":"array","v":[)" +
           list + R"(]}}},"scope":)" + scope + "}";
  };
  Result r = Call(request(nums, R"({"region":[)" + strs + R"(],"tenant_id":[)" + strs + "]}"));
  ASSERT_EQ(r.status, 0) << r.out;
  const json::Value* args = r.resp.Find("args");
  ASSERT_NE(args, nullptr);
  // Three lists of 100 values: region, tenant_id and the id list of the tree, in that order.
  // Giving both scope keys the same strings means that the offsets 0, 100 and 200 are what
  // separates them.
  ASSERT_EQ(args->size(), 300u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(args->items()[i].str(), fmt::format("r{}", i));        // region, first in key order
    EXPECT_EQ(args->items()[100 + i].str(), fmt::format("r{}", i));  // tenant_id
    EXPECT_EQ(args->items()[200 + i].AsDouble(), static_cast<double>(i));
  }
  // The placeholders are numbered up to the last argument, and the closing bracket shows that
  // number 300 ends a list, so the list is neither cut short nor split after it.
  EXPECT_NE(Str(r.resp, "sql").find("$300)"), std::string::npos) << Str(r.resp, "sql");
  const json::Value* value = r.resp.Find("ast")->Find("filter")->Find("value");
  EXPECT_EQ(*value, *json::Parse(R"({"kind":"array","v":[)" + nums + "]}"));
  EXPECT_NE(Str(r.resp, "explain").find("id is one of [0, 1, 2, "), std::string::npos);
  EXPECT_NE(Str(r.resp, "explain").find(", 98, 99]"), std::string::npos);

  std::string bad = nums;
  // Searching with both commas finds exactly element 80, and 4 is the length of ",80,". The
  // replacement 1e999 is a well-formed JSON number but lies beyond the range of a double, so it is
  // the conversion that fails, not the parsing.
  bad.replace(bad.find(",80,"), 4, ",1e999,");
  r = Call(request(bad, "{}"));
  EXPECT_EQ(Str(r.resp, "code"), "INVALID_REQUEST");
  EXPECT_EQ(Str(r.resp, "message"), R"(field "ast.filter.value" must be a float64, got number 1e999)");
  // The same number placed in the scope must be refused by the same rule, with the path now naming
  // the scope key.
  r = Call(request(nums, R"({"region":[)" + bad + "]}"));
  EXPECT_EQ(Str(r.resp, "message"), R"(field "scope.region" must be a float64, got number 1e999)");
  std::string blank = strs;
  // The five characters are r80 with its quotes. They become a string holding one blank, which
  // counts as empty, and the message counts elements from 0, hence "element 80".
  blank.replace(blank.find(R"("r80")"), 5, R"(" ")");
  r = Call(request(nums, R"({"tenant_id":[)" + blank + "]}"));
  EXPECT_EQ(Str(r.resp, "code"), "INVALID_SCOPE");
  EXPECT_EQ(Str(r.resp, "message"),
            "invalid scope: field \"tenant_id\" element 80 is empty; a scope value must not be blank (remove the "
            "element, or pass a real value)");
}

// A long text is held once and written wherever it appears (bound argument,
// tree, scope, explanation): the answer is the short text's answer with the
// long one in each place.
TEST(DispatchE2ETest, LongTextsAnswerLikeShortOnes) {
  std::string cfg = kConfig;
  // Puts maxValueLength at the front of the existing policy object, so that a value of this size
  // can pass. The 10 is the length of the text searched for, from the opening quote of policy to
  // the brace; the rule on email stays in force.
  cfg.replace(cfg.find(R"("policy":{)"), 10, R"("policy":{"maxValueLength":-1,)");
  // Must occur nowhere else in an answer and not inside the long text, because each occurrence is
  // counted and replaced as a place where the value was written.
  const std::string marker = "@@";
  // Grows in steps of six bytes until it is at least three times the size at which json::Value
  // starts to share a text. The two-byte letter makes byte length and character count differ, so a
  // mix-up of the two would show.
  std::string text;
  while (text.size() < 3 * json::Value::kShareFrom) text += "T\xc3\xa9xt-";
  // The value goes in three times: as the email filter, as tenant_id, and as the first element of
  // the region list. The status comparison next to email is there to satisfy the policy; without
  // it the request would be refused.
  auto request = [&](const std::string& backend, bool scopeInAst, const std::string& v) {
    return R"({"op":"generate","backend":")" + backend + R"(","config":)" + cfg +
           R"(,"ast":{"version":"1.0","entity":"orders","filter":{"type":"logical","op":"OR","children":[)"
           R"({"type":"comparison","field":"email","operator":"equals","value":{"kind":"string","v":")" +
           v +
           R"("}},{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}]}},)"
           R"("scope":{"tenant_id":")" +
           v + R"(","region":[")" + v + R"(","b"]},"options":{"scopeInAst":)" + (scopeInAst ? "true" : "false") + "}}";
  };
  // Replaces every occurrence and continues the search behind the inserted text. The inserted text
  // is therefore never searched again, and the loop ends even if it contained the text being
  // replaced.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  for (const char* backend : {"sql", "mysql", "mongo"}) {
    for (bool scopeInAst : {false, true}) {
      Result shortText = Call(request(backend, scopeInAst, marker));
      ASSERT_EQ(shortText.status, 0) << shortText.out;
      Result longText = Call(request(backend, scopeInAst, text));
      ASSERT_EQ(longText.status, 0) << longText.out;
      // Every place the value reaches, counted in the short answer.
      size_t places = 0;
      for (size_t at = shortText.out.find(marker); at != std::string::npos; at = shortText.out.find(marker, at + 1)) {
        ++places;
      }
      // A floor for the count, so that the comparison below cannot pass on an answer that hardly
      // contains the value. It rises by two with scopeInAst, because the returned tree then
      // carries the tenant_id and region values as well.
      EXPECT_GE(places, scopeInAst ? 9u : 7u) << shortText.out;
      EXPECT_EQ(longText.out, replaced(shortText.out, marker, text)) << backend << " " << scopeInAst;
    }
  }
}

// The request reader decodes the configuration's fields as it reads them;
// the answer must be the one the configuration document gives on its own.
TEST(DispatchE2ETest, ConfigFieldsReadAheadAnswerAsTheDocument) {
  std::string fields;
  // Every entry ends in a comma, so the id field can follow directly in both documents. Doubled
  // braces are how fmt writes a literal one.
  for (int i = 0; i < 100; ++i) fields += fmt::format(R"({{"name":"f{}","type":"string"}},)", i);
  const std::string good = R"({"entity":"orders","fields":[)" + fields + R"({"name":"id","type":"number"}]})";
  const std::string bad =
      R"({"entity":"orders","fields":[)" + fields + R"({"name":"id","type":"number","indexed":1}]})";
  // Selects the last generated field and the one after it, so a configuration that lost the end of
  // its field list would fail validation.
  const std::string tree = R"({"version":"1.0","entity":"orders","select":["f99","id"]})";
  // The capitalised key must be accepted too and give the same answers, both for the good document
  // and for the one whose indexed is a number.
  for (const char* key : {"config", "Config"}) {
    Result r = Call(fmt::format(R"({{"op":"validate","{}":{},"ast":{}}})", key, good, tree));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Str(r.resp, "code"), "<absent>") << r.out;
    r = Call(fmt::format(R"({{"op":"validate","{}":{},"ast":{}}})", key, bad, tree));
    EXPECT_EQ(Str(r.resp, "code"), "INVALID_CONFIG");
    // The fault sits in the last of 101 fields. Its message must equal the one from parsing the
    // document alone, so reading the fields early may not change how an error is worded or
    // located.
    EXPECT_EQ(Str(r.resp, "message"), ConfigError(bad));
  }
  // A later configuration replaces an earlier one, read ahead or not.
  Result r = Call(fmt::format(R"({{"op":"validate","config":{},"config":{},"ast":{}}})", bad, good, tree));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Str(r.resp, "code"), "<absent>") << r.out;
}

TEST(DispatchE2ETest, ExampleRequest) {
  const std::string dir = PALIMBRA_SOURCE_DIR;
  std::ifstream f(dir + "/examples/generate-orders.json", std::ios::binary);
  ASSERT_TRUE(f.good()) << dir;
  // The extra brackets around the first iterator make this the definition of a string; without
  // them the line would declare a function.
  std::string request((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Result r = Call(request);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.resp.Find("args"), nullptr) << r.out;
  ASSERT_FALSE(r.resp.Find("args")->items().empty());
  // Ties this test to the example's content: its first bound value has to stay "acme".
  EXPECT_EQ(r.resp.Find("args")->items()[0].str(), "acme");
  EXPECT_EQ(Str(r.resp, "backend"), "sql");
}

// Hands the engine a provider that reports, at the moment dispatch attaches
// the observer, how the engine was set up, and sends one event through it.
class ProbeProvider : public provider::ModelProvider, public observe::ObserverSetter {
 public:
  // Engine settings copied at the moment the observer is attached. Copies are needed because the
  // engine belongs to the request and is not kept for the test.
  struct Seen {
    int64_t max_repairs;
    bool scope_in_ast;
    bool engine_observed;
  };
  // Fails on every call, so a translate request that uses this provider gets no reply from a
  // model. Tests using it for translate look at the recorded settings and not at the response.
  failure::Result<provider::ModelReply> Complete(const failure::Context&, std::string_view, std::string_view) override {
    return failure::Fail(failure::Error("probe: no model"));
  }
  // Returning itself here is what makes the provider's SetObserver reachable through the provider
  // interface.
  observe::ObserverSetter* AsObserverSetter() override { return this; }
  // Needs eng to be set already, which ProbeFactory does before it hands the engine over. It
  // records the settings first and then sends the prepared event, so an event line is written
  // ahead of the request's outcome line.
  void SetObserver(observe::Observer o) override {
    seen.push_back({eng->Options().MaxRepairs, eng->Options().ScopeInAST, static_cast<bool>(eng->Options().Observe)});
    if (o) o(failure::Context(), event);
  }

  // Not owned. ProbeFactory points it at each new engine, so it is to be used only while that
  // request is running.
  engine::Engine* eng = nullptr;
  std::vector<Seen> seen;
  observe::Event event;
};

// Builds engines that all use the one probe, whatever model the configuration names. The lambda
// shares ownership of the probe, and eng is set before the engine is returned, so SetObserver
// finds it when dispatch attaches the observer.
engine::Factory ProbeFactory(std::shared_ptr<ProbeProvider> probe) {
  return [probe](std::shared_ptr<const config::Config> cfg, engine::EngineOptions opts) {
    auto e = engine::NewWithProvider(std::move(cfg), probe, std::move(opts));
    probe->eng = e.get();
    return e;
  };
}

TEST(DispatchE2ETest, EngineSettingsAndObserver) {
  auto probe = std::make_shared<ProbeProvider>();
  struct Case {
    std::string op;
    std::string options;
    int64_t max_repairs;
    bool scope_in_ast;
  };
  const Case cases[] = {
      {"generate", "{}", 2, false},
      {"generate", R"({"maxRepairs":null})", 2, false},
      {"generate", R"({"maxRepairs":0})", 0, false},
      {"validate", R"({"maxRepairs":7,"scopeInAst":true})", 7, true},
      {"translate", R"({"maxRepairs":4})", 4, false},
  };
  for (const Case& c : cases) {
    probe->seen.clear();
    Call(R"({"op":")" + c.op + R"(","query":"q","config":)" + kConfig + R"(,"ast":)" + kTree + R"(,"options":)" +
             c.options + "}",
         {"--log-level", "error"}, {}, ProbeFactory(probe));
    ASSERT_EQ(probe->seen.size(), 1u) << c.op << " " << c.options;
    EXPECT_EQ(probe->seen[0].max_repairs, c.max_repairs) << c.options;
    EXPECT_EQ(probe->seen[0].scope_in_ast, c.scope_in_ast) << c.options;
    EXPECT_TRUE(probe->seen[0].engine_observed) << c.options;
  }
  // Events only ever reach the log: a request that logs nothing sets up no
  // observer for them.
  probe->seen.clear();
  Call(R"({"op":"generate","config":)" + kConfig + R"(,"ast":)" + kTree + "}", {}, {}, ProbeFactory(probe));
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_FALSE(probe->seen[0].engine_observed);
  // No engine is built for requests that fail before the configuration loads.
  probe->seen.clear();
  Call(R"({"op":"generate","config":{"entity":""},"ast":)" + kTree + "}", {}, {}, ProbeFactory(probe));
  EXPECT_TRUE(probe->seen.empty());
}

// Lists the member names in the order they stand in the object and keeps repeated ones, so a
// comparison checks order and duplicates as well as presence.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.first);
  return keys;
}

// Splits the error stream into one JSON value per line. A line that does not parse marks the test
// as failed and is left out, so the counts checked by callers fall short too.
std::vector<json::Value> Lines(const std::string& err) {
  std::vector<json::Value> out;
  std::istringstream s(err);
  for (std::string line; std::getline(s, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// Takes the first list by value and returns the extended copy. kHead therefore stays unchanged,
// and calls can be nested to join three lists.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The attributes that open every line, in this order. The expected key lists are built by
// appending to it.
const std::vector<std::string> kHead = {"time", "level", "msg", "library", "language", "version"};

TEST(DispatchE2ETest, EventLinesCarryDispatchAttributesButNotTheBackend) {
  auto probe = std::make_shared<ProbeProvider>();
  // The event is filled in before the call because the probe sends it from SetObserver, during the
  // request. Its outcome only describes an attempt and does not affect the answer, so the request
  // still succeeds.
  probe->event.Kind = "attempt";
  probe->event.Attempt = 1;
  probe->event.Entity = "orders";
  probe->event.Outcome = observe::Outcome::ValidationError;
  Result r = Call(R"({"op":"generate","backend":"mysql","config":)" + kConfig + R"(,"ast":)" + kTree +
                      R"(,"scope":{"tenant_id":"acme"},"options":{"requestId":"rq-9"}})",
                  {"--log-level", "info"}, {}, ProbeFactory(probe));
  EXPECT_EQ(r.status, 0) << r.out;
  auto lines = Lines(r.err);
  // The probe's event comes first and the request's outcome second. A success is logged at info,
  // which is why the call asks for that level.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  const std::vector<std::string> dispatch = {"request_id", "component",     "operation",
                                             "entity",     "config_fields", "scope_keys"};
  // Some names appear twice in the expected list. library, language, component, operation and
  // entity are written once with the fixed and dispatch attributes and once more with the event's
  // own, and Keys keeps both.
  EXPECT_EQ(Keys(lines[0]), Concat(Concat(kHead, dispatch),
                                   {"library", "language", "component", "operation", "attempt", "entity", "outcome"}))
      << r.err;
  EXPECT_EQ(Str(lines[0], "msg"), "attempt rejected: validation failed");
  EXPECT_EQ(Keys(lines[1]), Concat(Concat(kHead, dispatch), {"backend", "duration_ms", "outcome"})) << r.err;
  EXPECT_EQ(Str(lines[1], "backend"), "mysql");
  EXPECT_EQ(Str(lines[1], "request_id"), "rq-9");
}

TEST(DispatchE2ETest, SilentWithoutALevel) {
  // The bare literal is wrapped in std::string because all elements of the braced list must have
  // one type. The requests cover a success, a rejected tree, an unknown operation and a level
  // option that is blank.
  for (const std::string& req :
       {R"({"op":"generate","config":)" + kConfig + R"(,"ast":)" + kTree + "}",
        R"({"op":"validate","config":)" + kConfig + R"(,"ast":)" + kBadTree + "}", std::string(R"({"op":"nope"})"),
        R"({"op":"generate","config":)" + kConfig + R"(,"ast":)" + kTree + R"(,"options":{"logLevel":" "}})"}) {
    EXPECT_EQ(Call(req).err, "") << req;
    // A blank level in the environment counts as not set. For the last request two sources are
    // blank together, and the result is still silence, not an unknown level error.
    EXPECT_EQ(Call(req, {}, {{"PALIMBRA_LOG_LEVEL", "   "}}).err, "") << req;
  }
}

TEST(DispatchE2ETest, OutcomeLines) {
  const std::string cfg = R"("config":)" + kConfig;
  struct Case {
    // An unfinished object: it ends in a comma or just after the opening brace, so that the loop
    // can append the options member and the closing brace.
    std::string request;
    std::string level;
    std::string msg;
    std::vector<std::string> keys;  // after the fixed attributes and request_id
    std::string code;               // error_code, when expected
  };
  // The key lists show how far each request got. entity and config_fields need a configuration
  // that loaded, and scope_keys a scope in the request. backend appears only for generate with a
  // known name, so "oracle" leaves it out and validate ignores "x". A policy violation is logged
  // at INFO without an error text, unlike the other failures.
  const std::vector<Case> cases = {
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kTree + R"(,"scope":{"tenant_id":"a"},)",
       "INFO",
       "request completed",
       {"component", "operation", "entity", "config_fields", "scope_keys", "backend", "duration_ms", "outcome"},
       ""},
      {R"({"op":"validate","backend":"x",)" + cfg + R"(,"ast":)" + kTree + ",",
       "INFO",
       "request completed",
       {"component", "operation", "entity", "config_fields", "duration_ms", "outcome"},
       ""},
      {R"({"op":"validate",)" + cfg + R"(,"ast":)" + kTree + R"(,"scope":{"b":1,"a":2},)",
       "INFO",
       "request completed",
       {"component", "operation", "entity", "config_fields", "scope_keys", "duration_ms", "outcome"},
       ""},
      {R"({"op":"validate",)" + cfg + R"(,"ast":)" + kPolicyTree + ",",
       "INFO",
       "request rejected by policy",
       {"component", "operation", "entity", "config_fields", "duration_ms", "outcome", "error_code"},
       "POLICY_VIOLATION"},
      {R"({"op":"generate",)" + cfg + R"(,"ast":)" + kBadTree + ",",
       "ERROR",
       "request failed",
       {"component", "operation", "entity", "config_fields", "backend", "duration_ms", "outcome", "error_code",
        "error"},
       "VALIDATION_FAILED"},
      {R"({"op":"generate","backend":"oracle",)" + cfg + R"(,"ast":)" + kTree + ",",
       "ERROR",
       "request failed",
       {"component", "operation", "entity", "config_fields", "duration_ms", "outcome", "error_code", "error"},
       "UNKNOWN_BACKEND"},
      {R"({"op":"generate","config":{},)",
       "ERROR",
       "request failed",
       {"component", "operation", "duration_ms", "outcome", "error_code", "error"},
       "INVALID_CONFIG"},
      {R"({"op":"Generate",)",
       "ERROR",
       "request failed",
       {"component", "operation", "duration_ms", "outcome", "error_code", "error"},
       "UNKNOWN_OP"},
      {R"({)",
       "ERROR",
       "request failed",
       {"component", "operation", "duration_ms", "outcome", "error_code", "error"},
       "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    // For the last case this yields an object with nothing but options, which decodes and then
    // fails for want of an op. It therefore gets a line, unlike a request that cannot be decoded.
    Result r = Call(c.request + R"("options":{"requestId":"req 42/\u00e9:x"}})", {"--log-level", "info"});
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << c.request << "\n" << r.err;
    const json::Value& l = lines[0];
    EXPECT_EQ(Keys(l), Concat(Concat(kHead, {"request_id"}), c.keys)) << r.err;
    EXPECT_EQ(Str(l, "level"), c.level) << r.err;
    EXPECT_EQ(Str(l, "msg"), c.msg) << r.err;
    // The blank and the accented letter are dropped from the request id, while letters, digits,
    // the slash and the colon stay: "req 42/é:x" becomes "req42/:x".
    EXPECT_EQ(Str(l, "request_id"), "req42/:x");
    EXPECT_EQ(Str(l, "component"), "cli");
    // When the response has no op, the line still carries operation, with an empty string.
    EXPECT_EQ(Str(l, "operation"), Str(r.resp, "op") == "<absent>" ? "" : Str(r.resp, "op"));
    ASSERT_NE(l.Find("duration_ms"), nullptr) << r.err;
    EXPECT_TRUE(l.Find("duration_ms")->IsNumber());
    // The number is compared by its literal text; 5 is the count of fields in kConfig.
    if (l.Find("entity")) {
      EXPECT_EQ(Str(l, "entity"), "orders");
      ASSERT_NE(l.Find("config_fields"), nullptr) << r.err;
      EXPECT_EQ(l.Find("config_fields")->literal(), "5");
    }
    if (const json::Value* k = l.Find("scope_keys")) {
      ASSERT_TRUE(k->IsArray());
      EXPECT_FALSE(k->items().empty());
      // Only the request with the scope {"b":1,"a":2} has two keys. They are logged as a, b, so in
      // sorted order and not as sent, and the values are not part of the list.
      if (k->items().size() == 2) {
        EXPECT_EQ(k->items()[0].str(), "a");
        EXPECT_EQ(k->items()[1].str(), "b");
      }
    }
    if (c.code.empty()) {
      EXPECT_EQ(Str(l, "outcome"), "ok");
    } else {
      EXPECT_EQ(Str(l, "error_code"), c.code);
      // The log line and the response must report the same code, and the same message where the
      // line has one, so the two can be matched up.
      EXPECT_EQ(Str(l, "error_code"), Str(r.resp, "code"));
      EXPECT_EQ(Str(l, "outcome"), c.code == "POLICY_VIOLATION" ? "policy_violation" : "error");
      if (l.Find("error")) {
        EXPECT_EQ(Str(l, "error"), Str(r.resp, "message"));
      }
    }
  }
}

TEST(DispatchE2ETest, LevelSourcesAndLinesNotWritten) {
  // Left without its closing brace, so each use can add either "}" or an options member followed
  // by it.
  const std::string ok = R"({"op":"validate","config":)" + kConfig + R"(,"ast":)" + kTree;
  // Each source alone can switch the outcome line on.
  EXPECT_EQ(Lines(Call(ok + "}", {}, {{"PALIMBRA_LOG_LEVEL", "info"}}).err).size(), 1u);
  // The option's level is trimmed and read without regard to case.
  EXPECT_EQ(Lines(Call(ok + R"(,"options":{"logLevel":" INFO "}})").err).size(), 1u);
  // Unicode blanks are trimmed like ASCII ones, and a source holding only
  // them is passed over.
  EXPECT_EQ(Lines(Call(ok + R"(,"options":{"logLevel":"\u00a0Info\u3000"}})").err).size(), 1u);
  // Flag and environment both hold only blanks, so the search moves on to the option. If a blank
  // counted as a value, it would hide the level given there.
  EXPECT_EQ(Lines(Call(ok + R"(,"options":{"logLevel":"info"}})", {"--log-level", "\u00a0"},
                       {{"PALIMBRA_LOG_LEVEL", "\u3000"}})
                      .err)
                .size(),
            1u);
  // The flag is tried before the environment: debug from the flag beats off, so the line appears.
  EXPECT_EQ(Lines(Call(ok + "}", {"--log-level=debug"}, {{"PALIMBRA_LOG_LEVEL", "off"}}).err).size(), 1u);
  // The flag wins over the environment, which wins over the option.
  EXPECT_EQ(Call(ok + R"(,"options":{"logLevel":"debug"}})", {}, {{"PALIMBRA_LOG_LEVEL", "off"}}).err, "");
  // A success is info, so a warn threshold hides it but not a failure.
  EXPECT_EQ(Call(ok + "}", {"--log-level", "warn"}).err, "");
  // "warning" is accepted as another name for warn, and an error passes that threshold.
  EXPECT_EQ(Lines(Call(R"({"op":"nope"})", {"--log-level", "warning"}).err).size(), 1u);
  // Neither the handshake at info nor requests that fail to decode log anything.
  EXPECT_EQ(Call(R"({"op":"version"})", {"--log-level", "info"}).err, "");
  // Three ways for decoding to fail: text that breaks off, a member that is not known, and a
  // version given as a number. Even at debug level they are answered with INVALID_REQUEST and no
  // line.
  for (const std::string& bad : {std::string("{"), std::string(R"({"op":"generate","bogus":1})"),
                                 std::string(R"({"op":"generate","ast":{"version":1}})")}) {
    Result r = Call(bad, {"--log-level", "debug"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "") << bad;
    EXPECT_EQ(Str(r.resp, "code"), "INVALID_REQUEST");
  }
}

TEST(DispatchE2ETest, UnknownLevelIsAnsweredBeforeDispatch) {
  Result r =
      Call(R"({"op":"generate","config":)" + kConfig + R"(,"ast":)" + kTree + R"(,"options":{"logLevel":"loud"}})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // The operation is known by the time the level is refused, so it is returned although the
  // request, valid apart from the level, was not carried out.
  EXPECT_EQ(Str(r.resp, "op"), "generate");
  EXPECT_EQ(Str(r.resp, "code"), "INVALID_REQUEST");
  EXPECT_EQ(Str(r.resp, "message"),
            "options.logLevel: unknown log level \"loud\" (expected one of: off, error, warn, info, debug)");
  // The message names the source at fault and quotes its value untrimmed. The valid level in the
  // environment does not step in for a wrong flag, and the missing configuration goes unmentioned
  // because the level is checked first.
  Result f = Call(R"({"op":"validate"})", {"--log-level", "Verbose "}, {{"PALIMBRA_LOG_LEVEL", "info"}});
  EXPECT_EQ(Str(f.resp, "message"),
            "--log-level: unknown log level \"Verbose \" (expected one of: off, error, warn, info, debug)");
  EXPECT_EQ(f.err, "");
}

// The tests search for the middle part of this value and not for the whole, so output that shows
// it with its ends cut off is found as well.
const char kSecret[] = "sk-live-Zq9TOPSECRETvalue42";

// Extends kConfig with a model and a list of further models. It drops the last character, which
// must be the closing brace of the object, and the appended text ends with a new one. Both entries
// name the environment variable that holds the key, not the key itself.
std::string ModelConfig() {
  std::string c = kConfig;
  c.pop_back();  // the closing brace
  return c + R"(,"model":{"provider":"openai","model":"gpt-x","apiKeyEnv":"PL_ORDERS_KEY"},)"
             R"("models":[{"provider":"anthropic","model":"c-1","apiKeyEnv":"PL_ORDERS_KEY"}]})";
}

// One request for each of several ways through dispatch: a generated query, a tree that fails
// validation, a policy violation, a translate request with includeRaw set, and one that stops at
// an unknown back end. The in-process test and the executable test share them.
std::vector<std::string> SecretRequests() {
  const std::string cfg = R"("config":)" + ModelConfig();
  return {
      R"({"op":"generate",)" + cfg + R"(,"ast":)" + kTree + "}",
      R"({"op":"generate",)" + cfg + R"(,"ast":)" + kBadTree + "}",
      R"({"op":"validate",)" + cfg + R"(,"ast":)" + kPolicyTree + "}",
      R"({"op":"translate",)" + cfg + R"(,"query":"paid orders","options":{"includeRaw":true}})",
      R"({"op":"translate","backend":"x",)" + cfg + R"(,"query":"paid orders"})",
  };
}

TEST(DispatchE2ETest, APIKeysNeverAppear) {
  ASSERT_TRUE(config::ParseConfig(ModelConfig()).has_value());
  // The key is visible both to the request's environment look-up and to the
  // process environment, wherever a client might read it from.
  ASSERT_EQ(setenv("PL_ORDERS_KEY", kSecret, 1), 0);
  for (const std::string& req : SecretRequests()) {
    Result r = Call(req, {"--log-level", "debug"}, {{"PL_ORDERS_KEY", kSecret}});
    // Makes sure there is log output to search. With an empty error stream the check for the key
    // would pass without showing anything.
    EXPECT_FALSE(r.err.empty()) << req;
    EXPECT_EQ(r.out.find("TOPSECRET"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run. The loop uses only non-fatal checks, so this line is reached even when one of them fails.
  unsetenv("PL_ORDERS_KEY");
}

// A few of the same through the executable itself.
std::string ShellQuote(const std::string& s) {
  // Inside single quotes the shell takes everything literally except the quote itself. That one is
  // written by closing the string, adding an escaped quote and opening it again: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the real executable through the shell. Each test has a directory of its own for the input
// and output files, which keeps tests that run at the same time apart.
class DispatchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PALIMBRA_BIN");
    // Skipping in SetUp keeps the test body from running, but TearDown is still called, which is
    // why that one checks whether a directory was made.
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "PALIMBRA_BIN is not set (run through ctest)";
    bin_ = bin;
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/palimbra-dispatch-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + ShellQuote(dir_)).c_str());
  }

  // A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // Runs the executable once with the given input and returns what Call would, so the same helpers
  // work on both. Each run overwrites the files of the one before, and the contents are copied
  // into the result first. Unlike Call, it does not mark the test as failed when the output is not
  // JSON.
  Result Exec(const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& env = {}) {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the shell opens it for reading.
    std::ofstream(dir_ + "/stdin", std::ios::binary) << input;
    // Removes a level inherited from whoever started the tests, which would otherwise add lines to
    // the error stream. The NAME=value entries must follow the option and come before the program,
    // as env expects, so a level passed in by the test still takes effect.
    std::string cmd = "env -u PALIMBRA_LOG_LEVEL";
    for (const auto& e : env) cmd += " " + ShellQuote(e);
    cmd += " " + ShellQuote(bin_);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    cmd +=
        " <" + ShellQuote(dir_ + "/stdin") + " >" + ShellQuote(dir_ + "/stdout") + " 2>" + ShellQuote(dir_ + "/stderr");
    int raw = std::system(cmd.c_str());
    Result r;
    // The raw value is a wait status, not an exit code. If the command could not be started or the
    // shell did not exit normally, status keeps its -1.
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = Read("stdout");
    r.err = Read("stderr");
    auto v = json::Parse(r.out);
    if (v) r.resp = std::move(*v);
    return r;
  }

  std::string bin_;
  std::string dir_;
};

TEST_F(DispatchProcessTest, StatusesAndCodes) {
  Result ok = Exec({}, R"({"op":"generate","config":)" + kConfig + R"(,"ast":)" + kTree + "}");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(Str(ok.resp, "backend"), "sql");
  EXPECT_EQ(ok.err, "");

  // The blank in front of the name must survive the real standard input too, and be refused just
  // as it is in process.
  Result backend = Exec({}, R"({"op":"generate","backend":" sql","config":)" + kConfig + R"(,"ast":)" + kTree + "}");
  EXPECT_EQ(backend.status, 1);
  EXPECT_EQ(Str(backend.resp, "code"), "UNKNOWN_BACKEND");
  EXPECT_EQ(Str(backend.resp, "message"), "unknown backend \" sql\"" + kRegistered);

  Result missing = Exec({}, R"({"op":"translate","query":"x"})");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(Str(missing.resp, "message"), "op \"translate\" requires a \"config\" object");

  // Here the level comes from the actual process environment and not from a map, which checks that
  // the executable connects the two.
  Result logged =
      Exec({}, R"({"op":"validate","config":)" + kConfig + R"(,"ast":)" + kBadTree + "}", {"PALIMBRA_LOG_LEVEL=info"});
  EXPECT_EQ(logged.status, 1);
  EXPECT_EQ(Str(logged.resp, "code"), "VALIDATION_FAILED");
  auto lines = Lines(logged.err);
  ASSERT_EQ(lines.size(), 1u) << logged.err;
  EXPECT_EQ(Str(lines[0], "msg"), "request failed");
  EXPECT_EQ(Str(lines[0], "error_code"), "VALIDATION_FAILED");
}

TEST_F(DispatchProcessTest, APIKeysNeverAppear) {
  for (const std::string& req : SecretRequests()) {
    // The key is set only for the child process, through env, so nothing has to be cleaned up
    // afterwards.
    Result r = Exec({"--log-level", "debug"}, req, {std::string("PL_ORDERS_KEY=") + kSecret});
    // The requests end differently, so the check is only that the program ran and exited; the exit
    // code itself is left open.
    EXPECT_NE(r.status, -1);
    EXPECT_FALSE(r.err.empty()) << req;
    EXPECT_EQ(r.out.find("TOPSECRET"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace palimbra::cli
