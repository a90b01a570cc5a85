/*
 * Checks the two ends of a request's life: decodeRequest, which turns request bytes into either a
 * Request or a finished failure Response, and the encoders, which turn a Response into JSON text.
 * Messages, key order and escaping are compared as exact text, so a change in wording or layout
 * shows up here. The decoder is run both on a view and on a string it takes over, and the two must
 * agree. The encoder is run as one text, as a list of pieces and as a stream, and the joined
 * pieces must equal the one text.
 */
#include "cli/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "ast/ast.h"
#include "json/reader.h"

namespace palimbra::cli {
namespace {

// The response a request decodes to, or nullptr when it decodes.
const Response* Failed(const std::variant<Request, Response>& r) { return std::get_if<Response>(&r); }

// Decodes bytes that are expected to be good. A failure is recorded with its message but does not
// stop the test; the caller goes on with a default Request, so its own checks may then fail as
// well.
Request Decoded(std::string_view bytes) {
  auto r = decodeRequest(bytes);
  if (const Response* f = Failed(r)) {
    ADD_FAILURE() << bytes << ": " << f->Message;
    return Request();
  }
  return std::get<Request>(r);
}

// Encodes a response that is expected to be encodable and yields an empty string if it is not. The
// error text is streamed only when the expectation fails, so error() is not called on a result
// that holds a value.
std::string Encoded(const Response& r, bool pretty = false) {
  auto s = encodeResponse(r, pretty);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.value_or("");
}

// Decoding failures share one code and differ in their message. The op is empty except where a
// complete object was decoded and something followed it.
TEST(DecodeRequestTest, FailuresAreInvalidRequestWithExactMessages) {
  struct Case {
    std::string in;
    std::string message;
    std::string op;  // carried by the response
  };
  const std::string kEmpty = "empty request: expected one JSON object on stdin, e.g. {\"op\":\"version\"}";
  const std::string kTrailing =
      "request carries trailing content after the JSON object; send exactly one object per invocation";
  // A value of the wrong kind is reported by its kind alone, while a number that does not fit the
  // target is quoted: "5" gives "got string", 1.5 gives "got number 1.5". Inside scope the path
  // stops at the member's name, so the 1e999 nested under tenant is reported as scope.tenant. The
  // last case passes its length, 17 characters and a zero byte, because a string built from the
  // literal alone would end before that byte and be a valid request.
  const Case cases[] = {
      {"", kEmpty, ""},
      {" \n\t\r ", kEmpty, ""},
      {"x", "request is not valid JSON: invalid character 'x' looking for beginning of value", ""},
      {"{\"op\":\"version\"", "request is not valid JSON: unexpected end of JSON input", ""},
      {"{\"op\":\"version\",}",
       "request is not valid JSON: invalid character '}' looking for beginning of object key string", ""},
      {"{\"op\":\"version\",\"bogus\":1}", "request is not valid JSON: json: unknown field \"bogus\"", ""},
      {"{\"op\":\"generate\",\"options\":{\"timeoutMs\":5,\"retries\":1}}",
       "request is not valid JSON: json: unknown field \"retries\"", ""},
      {"{\"op\":\"validate\",\"ast\":{\"filter\":{\"type\":\"comparison\",\"note\":\"x\"}}}",
       "request is not valid JSON: json: unknown field \"note\"", ""},
      {"{\"op\":\"version\",\"query\":\"\xff\"}", "request is not valid JSON: invalid UTF-8 in string at offset 25",
       ""},
      // Wrong types: the dotted path, the wanted type and the kind found.
      {"{\"op\":5}", "field \"op\" must be a string, got number", ""},
      {"{\"op\":\"version\",\"options\":{\"timeoutMs\":\"5\"}}",
       "field \"options.timeoutMs\" must be a int64, got string", ""},
      {"{\"options\":{\"timeoutMs\":1.5}}", "field \"options.timeoutMs\" must be a int64, got number 1.5", ""},
      {"{\"options\":{\"maxRepairs\":9223372036854775808}}",
       "field \"options.maxRepairs\" must be a int64, got number 9223372036854775808", ""},
      {"{\"options\":{\"scopeInAst\":\"yes\"}}", "field \"options.scopeInAst\" must be a bool, got string", ""},
      {"{\"query\":[]}", "field \"query\" must be a string, got array", ""},
      {"{\"ast\":{\"limit\":{}}}", "field \"ast.limit\" must be a int64, got object", ""},
      {"{\"scope\":[1]}", "field \"scope\" must be a map, got array", ""},
      {"{\"scope\":{\"tenant\":[1,{\"x\":1e999}]}}", "field \"scope.tenant\" must be a float64, got number 1e999", ""},
      {"[]", "field \"\" must be a object, got array", ""},
      {"[{\"op\":\"version\"}]", "field \"\" must be a object, got array", ""},
      {"\"version\"", "field \"\" must be a object, got string", ""},
      {"42", "field \"\" must be a object, got number", ""},
      // A syntax error anywhere wins over an earlier type problem.
      {"{\"op\":5,\"query\":}", "request is not valid JSON: invalid character '}' looking for beginning of value", ""},
      // Otherwise the first problem in document order.
      {"{\"bogus\":1,\"op\":5}", "request is not valid JSON: json: unknown field \"bogus\"", ""},
      {"{\"op\":5,\"bogus\":1}", "field \"op\" must be a string, got number", ""},
      // Trailing content keeps the decoded op.
      {"{\"op\":\"version\"}x", kTrailing, "version"},
      {"{\"op\":\"version\"}}", kTrailing, "version"},
      {"{\"op\":\"version\"} ]", kTrailing, "version"},
      {"{\"op\":\"version\"}\n{\"op\":\"version\"}", kTrailing, "version"},
      {std::string("{\"op\":\"validate\"}\0", 18), kTrailing, "validate"},
  };
  for (const auto& c : cases) {
    // The result needs a name of its own, because Failed returns a pointer into it.
    auto r = decodeRequest(c.in);
    const Response* f = Failed(r);
    // Stops the test when a bad request was accepted, since f is dereferenced from here on.
    ASSERT_NE(f, nullptr) << c.in;
    EXPECT_FALSE(f->Success);
    EXPECT_EQ(f->Protocol, "1.2");
    EXPECT_EQ(f->Code, "INVALID_REQUEST") << c.in;
    EXPECT_EQ(f->Message, c.message) << c.in;
    EXPECT_EQ(f->Op, c.op) << c.in;
  }
}

// Covers freedom in the input that must keep working: blanks on both sides of the object, keys in
// another letter case, and values passed through untouched.
TEST(DecodeRequestTest, AcceptedForms) {
  EXPECT_EQ(Decoded("{\"op\":\"version\"}\n \t\r\n").Op, "version");
  EXPECT_EQ(Decoded("\n  {\"OP\":\"version\"}").Op, "version");
  EXPECT_EQ(Decoded("{\"op\":\"Version\"}").Op, "Version");  // kept as written
  // The literal null is an empty request.
  Request null_req = Decoded("null");
  EXPECT_EQ(null_req.Op, "");
  EXPECT_FALSE(null_req.Config.has_value());

  // The note inside the filter's value is accepted, although the same key directly in a filter is
  // refused as an unknown field. The scope names tenant twice on purpose.
  Request full = Decoded(
      "{\"op\":\"generate\",\"backend\":\" mongo\",\"config\":{\"anything\":[1,2]},\"query\":\"q\","
      "\"ast\":{\"version\":\"1.0\",\"entity\":\"order\",\"filter\":{\"type\":\"comparison\",\"field\":\"a\","
      "\"operator\":\"equals\",\"value\":{\"kind\":\"string\",\"v\":\"x\",\"note\":\"extra keys are fine here\"}}},"
      "\"scope\":{\"tenant\":\"t1\",\"n\":3,\"tenant\":\"t2\"},"
      "\"options\":{\"timeoutMs\":2500,\"maxRepairs\":0,\"scopeInAst\":true,\"includeRaw\":true,"
      "\"logLevel\":\"debug\",\"requestId\":\"r-1\"}}");
  EXPECT_EQ(full.Op, "generate");
  // The leading blank is still there: decoding does not trim the backend name.
  EXPECT_EQ(full.Backend, " mongo");
  ASSERT_TRUE(full.Config.has_value());
  EXPECT_EQ(*full.Config, *json::Parse("{\"anything\":[1,2]}"));
  EXPECT_EQ(full.Query, "q");
  ASSERT_TRUE(full.Ast.has_value());
  EXPECT_EQ(full.Ast->Entity, "order");
  // Both levels are tested before the next line goes through them.
  ASSERT_TRUE(full.Ast->Filter && full.Ast->Filter->Value);
  EXPECT_EQ(full.Ast->Filter->Value->AsString().first, "x");
  // Three entries for two names: the scope keeps the repeated tenant, and ToJSON settles it,
  // giving t2, the later value.
  ASSERT_EQ(full.Scope.size(), 3u);
  const json::Value fullScope = full.Scope.ToJSON();
  EXPECT_EQ(fullScope.Find("tenant")->str(), "t2");
  EXPECT_EQ(fullScope.Find("n")->AsDouble(), 3.0);
  EXPECT_EQ(full.Opts.TimeoutMs, 2500);
  // Zero is a value of its own here; it must not be confused with a maxRepairs that was not given,
  // which has no value.
  EXPECT_EQ(full.Opts.MaxRepairs, 0);
  EXPECT_TRUE(full.Opts.ScopeInAst);
  EXPECT_TRUE(full.Opts.IncludeRaw);
  EXPECT_EQ(full.Opts.LogLevel, "debug");
  EXPECT_EQ(full.Opts.RequestId, "r-1");
}

TEST(DecodeRequestTest, PresenceRules) {
  // config: present whatever its value, null included.
  Request with_null_config = Decoded("{\"op\":\"validate\",\"config\":null}");
  // The outer check says the key was there, the inner one that its value was null. Folding the two
  // would make a null config look like a missing one.
  ASSERT_TRUE(with_null_config.Config.has_value());
  EXPECT_TRUE(with_null_config.Config->IsNull());
  EXPECT_FALSE(Decoded("{\"op\":\"validate\"}").Config.has_value());
  // ast and maxRepairs: null is absent.
  EXPECT_FALSE(Decoded("{\"ast\":null}").Ast.has_value());
  // A later null clears an earlier ast, so the last repeat decides here too, even when it means
  // absent.
  EXPECT_FALSE(Decoded("{\"ast\":{\"version\":\"1.0\"},\"ast\":null}").Ast.has_value());
  EXPECT_FALSE(Decoded("{\"options\":{\"maxRepairs\":null}}").Opts.MaxRepairs.has_value());
  EXPECT_FALSE(Decoded("{\"options\":{\"maxRepairs\":4,\"maxRepairs\":null}}").Opts.MaxRepairs.has_value());
  // Negative counts pass through the decoder unchanged; it does no range check on them.
  EXPECT_EQ(Decoded("{\"options\":{\"maxRepairs\":-1}}").Opts.MaxRepairs, -1);
  EXPECT_FALSE(Decoded("{\"options\":{}}").Opts.MaxRepairs.has_value());
  // Last repeat wins, also across letter case.
  EXPECT_EQ(Decoded("{\"op\":\"translate\",\"OP\":\"version\"}").Op, "version");
  // The folding applies inside options as well, so TimeoutMS sets the same field as timeoutMs and
  // 7 replaces 1.
  EXPECT_EQ(Decoded("{\"options\":{\"timeoutMs\":1},\"Options\":{\"TimeoutMS\":7}}").Opts.TimeoutMs, 7);
}

TEST(encodeResponseTest, ErrorResponse) {
  Response r = errorResponse("validate", outcome::Code::UnknownOp, "bad <op> & more");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(Encoded(r),
            "{\"success\":false,\"protocol\":\"1.2\",\"op\":\"validate\",\"code\":\"UNKNOWN_OP\","
            "\"message\":\"bad \\u003cop\\u003e \\u0026 more\"}\n");
  // An empty op is left out altogether instead of being written as an empty string.
  EXPECT_EQ(Encoded(errorResponse("", outcome::Code::InvalidRequest, "m")),
            "{\"success\":false,\"protocol\":\"1.2\",\"code\":\"INVALID_REQUEST\",\"message\":\"m\"}\n");
}

// Builds a response with many fields set at once, success next to failure fields, which lets one
// comparison cover the order of the keys. It is sample data for the encoder, not a reply that has
// to make sense.
Response FullResponse() {
  Response r;
  r.Success = true;
  r.Op = "generate";
  r.Warnings = {"w1"};
  r.Backend = "mongo";
  r.SQL = "SELECT 1";
  r.Args = {json::Value::String("a"), json::Value::Int(2)};
  json::Value doc = json::Value::Map();
  // z is added before a, yet the expected text has a first: the members of a map are written in
  // sorted order.
  doc.Add("z", json::Value::Int(1));
  doc.Add("a", json::Value::Bool(true));
  r.Doc = doc;
  ast::Query q;
  q.Version = "1.0";
  q.Entity = "order";
  // A limit of 0 that was set is still written, unlike an empty field of the response.
  q.Limit = 0;
  r.Ast = q;
  r.Explain = "all orders";
  json::Value sf = json::Value::Object();
  sf.Add("field", json::Value::String("tenant"));
  r.Scope = {sf};
  r.ProviderUsed = "p";
  r.RepairAttempts = 2;
  r.Raw = "{}";
  r.Version = "1.2.4";
  r.Backends = {"sql"};
  r.Code = "C";
  r.Message = "m";
  Detail full;
  full.Code = "unknown_field";
  full.Path = "filter";
  full.Field = "x";
  full.Message = "no";
  full.Suggestions = {"y"};
  // With nothing but a code, this detail shows that the empty fields of a detail are dropped one
  // by one.
  Detail bare;
  bare.Code = "bare";
  r.Details = {full, bare};
  PolicyErrorDetail pe;
  pe.Field = "f";
  pe.RequireAlsoOneOf = {"g", "h"};
  pe.Message = "pm";
  r.PolicyError = pe;
  return r;
}

// Scope filters held as records are written as their documents, after any
// documents already made, in order.
TEST(encodeResponseTest, ScopeFiltersWrittenAsTheirDocuments) {
  // The values are 1, 3001 and 6001 characters long, so short and long records are both covered,
  // and just the middle filter is marked as declared.
  std::vector<scope::ScopeFilter> filters(3);
  const char* names[] = {"region", "tenant_id", "zone"};
  for (size_t i = 0; i < filters.size(); ++i) {
    filters[i].Field = names[i];
    filters[i].Operator = ast::OperatorText("equals");
    filters[i].Value.Kind = ast::ValueKind::String;
    filters[i].Value.V = json::Value::String(std::string(i * 3000 + 1, 'a' + static_cast<char>(i)));
    filters[i].Declared = i == 1;
  }
  // Three responses with the same content: made holds finished documents, lazy holds records, and
  // both holds the first filter as a document and the other two as records. They must encode to
  // the same bytes.
  Response made;
  made.Success = true;
  made.Op = "generate";
  for (const auto& f : filters) made.Scope.push_back(scope::ToJSON(f));
  Response lazy;
  lazy.Success = true;
  lazy.Op = "generate";
  lazy.ScopeFilters = scope::ScopeFilters(filters);
  Response both;
  both.Success = true;
  both.Op = "generate";
  both.Scope = {scope::ToJSON(filters[0])};
  both.ScopeFilters = {filters[1], filters[2]};
  for (bool pretty : {false, true}) {
    auto want = encodeResponse(made, pretty);
    ASSERT_TRUE(want.has_value());
    // Makes sure the reference text contains the declared mark at all; otherwise the comparisons
    // below could agree on its absence.
    EXPECT_NE(want->find("\"declared\":"), std::string::npos) << *want;
    auto got = encodeResponse(lazy, pretty);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
    got = encodeResponse(both, pretty);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
  }
}

TEST(encodeResponseTest, KeysInTableOrder) {
  // The compact form is compared byte for byte, so a moved key fails the test even though the JSON
  // would mean the same.
  EXPECT_EQ(Encoded(FullResponse()),
            "{\"success\":true,\"protocol\":\"1.2\",\"op\":\"generate\",\"warnings\":[\"w1\"],\"backend\":\"mongo\","
            "\"sql\":\"SELECT 1\",\"args\":[\"a\",2],\"doc\":{\"a\":true,\"z\":1},"
            "\"ast\":{\"version\":\"1.0\",\"entity\":\"order\",\"limit\":0},\"explain\":\"all orders\","
            "\"scope\":[{\"field\":\"tenant\"}],\"providerUsed\":\"p\",\"repairAttempts\":2,\"raw\":\"{}\","
            "\"version\":\"1.2.4\",\"backends\":[\"sql\"],\"code\":\"C\",\"message\":\"m\","
            "\"details\":[{\"code\":\"unknown_field\",\"path\":\"filter\",\"field\":\"x\",\"message\":\"no\","
            "\"suggestions\":[\"y\"]},{\"code\":\"bare\"}],"
            "\"policyError\":{\"field\":\"f\",\"requireAlsoOneOf\":[\"g\",\"h\"],\"message\":\"pm\"}}\n");
  // Empty values are left out; success and protocol never are.
  Response empty;
  EXPECT_EQ(Encoded(empty), "{\"success\":false,\"protocol\":\"1.2\"}\n");
  // An empty but present document is written.
  Response with_doc;
  // An empty map differs from a Doc that was never set: the first is written as {}, the second
  // left out.
  with_doc.Doc = json::Value::Map();
  EXPECT_EQ(Encoded(with_doc), "{\"success\":false,\"protocol\":\"1.2\",\"doc\":{}}\n");
}

// The pretty form indents by two spaces for each level, puts array elements on lines of their own
// and ends with one newline.
TEST(encodeResponseTest, PrettyForm) {
  Response r;
  r.Success = true;
  r.Op = "version";
  r.Version = "1.2.4";
  r.Backends = {"mongo", "sql"};
  r.Details = {Detail()};
  r.Details[0].Code = "c";
  EXPECT_EQ(Encoded(r, true),
            "{\n"
            "  \"success\": true,\n"
            "  \"protocol\": \"1.2\",\n"
            "  \"op\": \"version\",\n"
            "  \"version\": \"1.2.4\",\n"
            "  \"backends\": [\n"
            "    \"mongo\",\n"
            "    \"sql\"\n"
            "  ],\n"
            "  \"details\": [\n"
            "    {\n"
            "      \"code\": \"c\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The pretty form reads back to the same document as the compact one.
  Response full = FullResponse();
  // Parsing both forms removes the layout, so what remains to compare is the content.
  auto compact = json::Parse(Encoded(full));
  auto pretty = json::Parse(Encoded(full, true));
  ASSERT_TRUE(compact && pretty);
  EXPECT_EQ(*compact, *pretty);
}

// JSON has no notation for NaN or infinity. Such a value can be put into a response without
// complaint, so the encoder is the place that has to refuse it, at the top of args as well as
// nested in a document, in compact and pretty form.
TEST(encodeResponseTest, NonFiniteNumbersFail) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Response a;
    a.Args = {json::Value::Number(bad)};
    EXPECT_FALSE(encodeResponse(a, false).has_value());
    Response d;
    json::Value doc = json::Value::Map();
    doc.Add("x", json::Value::Array({json::Value::Number(bad)}));
    d.Doc = doc;
    EXPECT_FALSE(encodeResponse(d, true).has_value());
  }
}

}  // namespace
}  // namespace palimbra::cli

namespace palimbra::cli {
namespace {

// The form that frees the request text decodes exactly as the other one,
// taking the configuration over whole (repeats included) and leaving the
// text empty.
TEST(DecodeRequestTest, OwningFormDecodesAlikeAndFreesTheText) {
  // The entry with index 5, where config is given twice, is used again by number at the end of the
  // test, so new inputs belong after it.
  const std::string inputs[] = {
      "",
      "[1]",
      "{\"op\":\"validate\"} x",
      "{\"op\":5}",
      "{\"op\":\"validate\",\"config\":{\"entity\":\"a\",\"fields\":[{\"name\":\"f\"}]},\"scope\":{\"k\":[1,2]}}",
      "{\"config\":{\"entity\":\"first\"},\"op\":\"validate\",\"config\":{\"entity\":\"last\"}}",
      "{\"op\":\"validate\",\"config\":null}",
      "{\"op\":\"validate\",\"Config\":{\"entity\":\"case\"}}",
      "{\"op\":\"validate\",\"config\":{\"entity\":\"a\"}} trailing",
  };
  for (const std::string& in : inputs) {
    auto byView = decodeRequest(std::string_view(in));
    std::string owned = in;
    auto byOwned = decodeRequest(std::move(owned));
    // Reading the string after the move is deliberate. std::move alone empties nothing, so this
    // checks that the decoder itself gave up the text.
    EXPECT_TRUE(owned.empty()) << in;
    // Both forms must agree on success or failure before their contents are compared; the gets
    // below throw on the wrong alternative.
    ASSERT_EQ(byView.index(), byOwned.index()) << in;
    if (const Response* f = Failed(byView)) {
      // Comparing the encoded text covers the code, message and op of a failure in one step.
      EXPECT_EQ(Encoded(*f), Encoded(std::get<Response>(byOwned))) << in;
      continue;
    }
    const Request& a = std::get<Request>(byView);
    const Request& b = std::get<Request>(byOwned);
    EXPECT_EQ(a.Op, b.Op) << in;
    EXPECT_EQ(a.Config, b.Config) << in;
    EXPECT_EQ(a.Scope.ToJSON(), b.Scope.ToJSON()) << in;
  }
  // Scopes are converted in place: numbers to doubles, objects to maps, and
  // a repeated scope adds to the one before; the result is what converting
  // a copy of each member gives.
  const std::string scoped =
      "{\"scope\":{\"a\":1,\"b\":[2.50,{\"z\":1,\"y\":[3e2]}]},\"scope\":null,"
      "\"scope\":{\"c\":\"x\",\"a\":7,\"d\":{\"k\":true,\"k\":-0.0}}}";
  // The explicit std::string makes a temporary, which selects the owning form and leaves scoped
  // intact for the reference built below.
  auto got = decodeRequest(std::string(scoped));
  ASSERT_TRUE(std::holds_alternative<Request>(got));
  const std::optional<json::Value> scope = std::get<Request>(got).Scope.ToJSON();
  json::Value want = json::Value::Map();
  auto doc = json::Parse(scoped);
  ASSERT_TRUE(doc.has_value());
  for (const json::Member& top : doc->members()) {
    // Repeats the merge by hand: the first scope gives a and b, the null in the middle adds
    // nothing and clears nothing, and the last one adds c and d and turns a from 1 into 7. A null
    // scope thus behaves differently from a null ast, which erases the earlier one.
    for (const json::Member& m : top.second.members()) want.Set(m.first, *ast::GenericValue(m.second));
  }
  EXPECT_EQ(*scope, want);
  // Equality alone is not relied on for the kind of the result, so the conversion to maps is
  // checked here and, for the nested object, below.
  EXPECT_TRUE(scope->IsMap());
  EXPECT_TRUE(scope->Find("a")->IsNumber());
  EXPECT_EQ(scope->Find("a")->literal(), "");  // a double now, not the literal
  EXPECT_EQ(scope->Find("a")->AsDouble(), 7);
  EXPECT_TRUE(scope->Find("d")->IsMap());

  auto last = decodeRequest(std::string(inputs[5]));
  ASSERT_TRUE(std::holds_alternative<Request>(last));
  ASSERT_TRUE(std::get<Request>(last).Config.has_value());
  EXPECT_EQ(std::get<Request>(last).Config->Find("entity")->str(), "last");
}

}  // namespace
}  // namespace palimbra::cli

namespace palimbra::cli {
namespace {

// A large response comes in pieces that join to the one text; a value JSON
// cannot hold fails the whole encoding, however late it comes.
TEST(EncodeResponseTest, ChunksJoinToTheWholeText) {
  // The three long lists come to several megabytes of text, enough to need more than two pieces,
  // with cuts falling inside lists.
  Response r;
  r.Success = false;
  r.Op = "generate";
  r.Code = "VALIDATION_FAILED";
  r.Message = "m";
  for (int i = 0; i < 200000; ++i) r.Args.push_back(json::Value::String("argument-" + std::to_string(i)));
  // A document is cut into pieces too, not only between the parts.
  json::Value doc = json::Value::Array();
  for (int i = 0; i < 200000; ++i) doc.Push(json::Value::String("element-" + std::to_string(i)));
  r.Doc = std::move(doc);
  for (int i = 0; i < 50000; ++i)
    r.Details.push_back(Detail{"unknown_field", "select[" + std::to_string(i) + "]", "f", "x", {"a"}});
  const std::string whole = Encoded(r);
  auto chunks = encodeResponseChunks(r, false);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_GT(chunks->size(), 2u);
  std::string joined;
  for (size_t i = 0; i < chunks->size(); ++i) {
    // A piece is closed once it has reached kResponseChunkBytes, so the last one may be shorter
    // and is exempt. The allowance of 256 bytes covers the element that crosses the mark: the
    // longest here, a detail, takes less than 100 bytes.
    if (i + 1 < chunks->size()) {
      EXPECT_GE((*chunks)[i].size(), kResponseChunkBytes);
      EXPECT_LT((*chunks)[i].size(), kResponseChunkBytes + 256);
    }
    joined += (*chunks)[i];
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(whole.back(), '\n');

  // The bad number comes after 200000 good arguments, when earlier text has already been encoded.
  // The caller must still get an error and no pieces.
  r.Args.push_back(json::Value::Number(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(encodeResponseChunks(r, false).has_value());
  EXPECT_FALSE(encodeResponse(r, false).has_value());
}

// A reader that went away stops the encoding at the next piece instead of
// encoding the rest for nobody.
TEST(EncodeResponseTest, StreamingStopsWhenTheReaderIsGone) {
  Response r;
  r.Success = true;
  r.Op = "generate";
  json::Value doc = json::Value::Array();
  for (int i = 0; i < 400000; ++i) doc.Push(json::Value::String("element-" + std::to_string(i)));
  r.Doc = std::move(doc);
  int pieces = 0;
  // The callback returns false to say that no more text is wanted. The response is passed as a
  // copy, because r is needed again for the second half of the test.
  auto s = streamResponse(Response(r), false, [&](std::string&& chunk) {
    ++pieces;
    EXPECT_GE(chunk.size(), kResponseChunkBytes);
    return false;
  });
  // A reader that left is not an encoding error, so the result still counts as a success. The
  // count of 1 shows that not even a closing piece is offered after the refusal.
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(pieces, 1);

  std::string joined;
  // With a callback that keeps returning true, the pieces arrive in order and add up to the text
  // that encodeResponse gives for the same response, its final newline included.
  ASSERT_TRUE(streamResponse(Response(r), false, [&](std::string&& chunk) {
                joined += chunk;
                return true;
              }).has_value());
  EXPECT_EQ(joined, Encoded(r));
}

}  // namespace
}  // namespace palimbra::cli
