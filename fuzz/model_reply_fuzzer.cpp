// Any bytes as what a model endpoint sends back. The first byte picks the
// reader: the planner's reading of the reply text, the body of a 2xx answer
// in either wire dialect, or an error answer (its status, Retry-After and
// body). Every reader answers with a value or an error value; beyond that:
// a tree read from a reply encodes as JSON and reads back to itself, every
// message can be written into a response, and no client's message carries
// the API key or the endpoint's password, wherever the endpoint puts them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "ast/ast.h"
#include "check.h"
#include "config/load.h"
#include "config/records.h"
#include "failure/identities.h"
#include "failure/provider_error.h"
#include "json/decode.h"
#include "json/writer.h"
#include "planner/parse.h"
#include "planner/planner.h"
#include "provider/errors.h"
#include "provider/reply.h"

namespace {

using namespace palimbra;
using fuzz::Check;

// Seeds carry these, so mutations try them in every place of a body.
constexpr std::string_view kKey = "sk-fuzz-0123456789abcdef";
constexpr std::string_view kPassword = "pw-fuzz-secret-42";

constexpr std::string_view kConfig = R"({
  "entity": "orders",
  "fields": [
    {"name": "id", "type": "number"},
    {"name": "status", "type": "enum", "values": ["pending", "paid", "shipped"]},
    {"name": "total", "type": "number"},
    {"name": "email", "type": "string"},
    {"name": "created_at", "type": "date"},
    {"name": "tags", "type": "array"}
  ]
})";

std::shared_ptr<const config::Config> Config() {
  static const std::shared_ptr<const config::Config> cfg = *config::ParseConfig(kConfig);
  return cfg;
}

const provider::Failer& Redacting() {
  static const provider::Failer f{"fuzz", "fuzz-model", std::string(kKey), "user:" + std::string(kPassword)};
  return f;
}

// What a message must be for the front end to write it. Only the clients
// hold secrets; the planner's messages may quote the reply, whatever it says.
void CheckMessage(const failure::Error& err, std::string_view what, bool holdsSecrets) {
  const std::string& msg = err.message();
  Check(!msg.empty(), what, "an error without a message");
  if (holdsSecrets) {
    Check(msg.find(kKey) == std::string::npos, what, "the API key in a message: " + msg);
    Check(msg.find(kPassword) == std::string::npos, what, "the endpoint's password in a message: " + msg);
  }
  std::string out;
  json::AppendString(out, msg);
  Check(json::Parse(out).has_value(), what, "a message that does not write as JSON: " + msg);
}

// A reply answered by the model, handed to the planner unchanged.
class Canned : public provider::ModelProvider {
 public:
  explicit Canned(std::string text) : text_(std::move(text)) {}
  failure::Result<provider::ModelReply> Complete(const failure::Context&, std::string_view, std::string_view) override {
    provider::ModelReply r;
    r.Text = text_;
    return r;
  }

 private:
  std::string text_;
};

void CheckTree(const ast::Query& q, bool withConfig, std::string_view raw) {
  Check(!planner::IsStructurallyEmpty(q), "an empty tree was accepted", raw);
  Check(!q.Version.empty(), "a tree without a version", raw);
  if (withConfig) Check(!q.Entity.empty(), "a tree without an entity", raw);
  auto text = json::Encode(ast::ToJSON(q));
  Check(text.has_value(), "a tree read from a reply does not encode", raw);
  auto doc = json::Parse(*text);
  Check(doc.has_value(), "an encoded tree is not valid JSON", *text);
  json::Decoder d(false);
  ast::Query again;
  ast::DecodeQuery(d, *doc, again);
  Check(d.ok(), "an encoded tree does not read back", *text);
  auto twice = json::Encode(ast::ToJSON(again));
  Check(twice.has_value() && *twice == *text, "a tree does not read back to itself", *text + "\n" + twice.value_or(""));
}

void Reply(std::string_view raw, bool withConfig) {
  std::string obj = planner::ExtractJSONObject(raw);
  if (!obj.empty()) {
    Check(obj.front() == '{' && obj.back() == '}', "an extracted object is not braced", obj);
    if (obj.find("```") == std::string::npos) {
      Check(planner::ExtractJSONObject(obj) == obj, "extraction is not stable on its own result", obj);
    }
  }
  auto tree = planner::ParseAST(raw, withConfig ? Config().get() : nullptr);
  if (tree) {
    Check(!obj.empty(), "a tree from a reply without an object", raw);
    CheckTree(*tree, withConfig, raw);
  } else {
    CheckMessage(tree.error(), "planner: reading a reply", false);
  }

  // The same reply through a whole attempt: a failure is a decline or
  // carries the model-output identity, so the repair loop can tell them.
  planner::Planner p = planner::New(Config(), std::make_shared<Canned>(std::string(raw)));
  planner::PlanResult r = p.Plan(failure::Context(), "fuzz", planner::RepairKind::None, "");
  Check(r.Raw == raw, "the attempt did not keep the raw reply");
  Check(r.Tree.has_value() == tree.has_value(), "the attempt and the reader disagree", raw);
  if (!r.Tree) {
    const failure::Error& e = r.Tree.error();
    Check(e.Is(failure::ErrModelOutput) || e.As<failure::UnsupportedRequestError>() != nullptr,
          "a failed attempt is neither a decline nor unparseable output", e.message());
    CheckMessage(e, "planner: a failed attempt", false);
  }
}

void CheckProviderError(const failure::Error& err, int status, std::string_view what) {
  CheckMessage(err, what, true);
  const failure::ProviderError* pe = failure::asProviderError(err);
  Check(pe != nullptr, what, "a failure that is not a ProviderError: " + err.message());
  Check(pe->Status == status, what, "the failure lost the status: " + err.message());
}

void Body(std::string_view body, int status, bool chat) {
  provider::HTTPResponse resp;
  resp.Status = status;
  resp.Body = std::string(body);
  observe::Event ev;
  auto reply =
      chat ? provider::readChatReply(Redacting(), resp, ev) : provider::readAnthropicReply(Redacting(), resp, ev);
  std::string_view what = chat ? "chat reply" : "messages reply";
  if (!reply) {
    CheckProviderError(reply.error(), status, what);
    const failure::ProviderError* pe = failure::asProviderError(reply.error());
    Check(pe->Kind == failure::ProviderErrorKind::BadResponse || pe->Kind == failure::ProviderErrorKind::Quota, what,
          "a reply failure of an unexpected kind: " + std::string(failure::Word(pe->Kind)));
    return;
  }
  Check(reply->FinishReason == ev.FinishReason, what, "the event's finish reason differs from the reply's");
  if (!chat) Check(!reply->Text.empty(), what, "an empty text accepted");
  // The reply text goes to the planner next.
  Reply(reply->Text, true);
}

void ErrorAnswer(std::string_view in, int status) {
  // The first line is the Retry-After header, the rest the body.
  size_t nl = in.find('\n');
  std::string_view retryAfter = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  provider::HTTPResponse resp;
  resp.Status = status;
  resp.Header.emplace_back("Retry-After", std::string(retryAfter));
  resp.Body = std::string(body);

  using namespace std::chrono;
  const system_clock::time_point now = sys_days{year{2024} / 3 / 1} + hours{10};
  auto wait = provider::parseRetryAfter(resp.Header, now);
  Check(wait >= nanoseconds::zero() && wait <= provider::kMaxRetryAfter, "a Retry-After out of bounds", retryAfter);

  std::string excerpt = provider::snippet(body);
  Check(excerpt.size() <= 300 + 3 && body.starts_with(excerpt.substr(0, std::min<size_t>(excerpt.size(), 300))),
        "the excerpt is not a bounded prefix of the body");

  failure::Error err = provider::statusFailure(Redacting(), resp);
  CheckProviderError(err, status, "error answer");
  const failure::ProviderError* pe = failure::asProviderError(err);
  Check(pe->Kind == provider::classifyStatus(status, excerpt), "error answer: the kind is not the status's kind",
        failure::Word(pe->Kind));
  Check(pe->RetryAfter >= std::chrono::nanoseconds::zero() && pe->RetryAfter <= provider::kMaxRetryAfter,
        "error answer: a Retry-After out of bounds");

  std::string param = provider::refusedParameter(body);
  Check(param.empty() || param == "temperature" || param == "max_tokens", "a refused parameter the client cannot drop",
        param);

  std::string redacted = provider::redactSecret(in, kKey);
  Check(redacted.find(kKey) == std::string::npos, "redaction left the key", redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // The second byte picks the status: the ones with a rule of their own,
  // then a spread over every class and beyond.
  static constexpr int kStatuses[] = {400, 401, 402, 403, 404, 408, 409, 413, 422, 429,
                                      500, 502, 503, 504, 529, 200, 301, 418, 599, 0};
  constexpr size_t n = std::size(kStatuses);
  int status = data[1] < n ? kStatuses[data[1]] : 100 + (data[1] - static_cast<int>(n)) * 2;
  switch (data[0] % 4) {
    case 0:
      Reply(rest, (data[1] & 1) == 0);
      break;
    case 1:
      Body(rest, 200 + data[1] % 100, true);
      break;
    case 2:
      Body(rest, 200 + data[1] % 100, false);
      break;
    case 3:
      ErrorAnswer(rest, status);
      break;
  }
  return 0;
}
