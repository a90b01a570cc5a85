/*
 * Makes one model call and turns its reply into a query tree. Plan builds the system prompt from
 * the configuration and the clock, and the user prompt from the question and any feedback on an
 * earlier reply, then passes the answer to ParseAST. It does not retry: a caller that wants a
 * repair calls Plan again with a RepairKind and the feedback.
 */
#include "planner/planner.h"

#include <chrono>

#include "failure/identities.h"
#include "json/decode.h"
#include "planner/parse.h"
#include "planner/prompt.h"

namespace palimbra::planner {

std::string_view ToString(RepairKind k) {
  switch (k) {
    case RepairKind::None:
      return "none";
    case RepairKind::Validation:
      return "validation";
    case RepairKind::Parse:
      return "parse";
  }
  return "unknown";
}

json::Value ToJSON(RepairKind k) { return json::Value::Int(static_cast<int64_t>(k)); }

std::optional<RepairKind> RepairKindFromJSON(const json::Value& v) {
  std::optional<int64_t> n = json::IntegralValue(v);
  // The range check keeps the cast to known kinds. A kind numbered above 2 needs this bound
  // raised, or what ToJSON writes for it will not be read back.
  if (!n || *n < 0 || *n > 2) return std::nullopt;
  return static_cast<RepairKind>(*n);
}

std::string BuildUserPrompt(std::string_view question, RepairKind kind, std::string_view feedback) {
  std::string msg = "Request: ";
  msg += question;
  // Without feedback there is nothing to correct, so the prompt is the plain request whatever the
  // kind.
  if (kind == RepairKind::None || feedback.empty()) return msg;
  if (kind == RepairKind::Parse) {
    msg += "\n\nYour previous reply could not be parsed as JSON: ";
    msg += feedback;
    msg += "\nReturn exactly one JSON object and nothing else \u2014 no prose, no markdown fences, no trailing text.";
    return msg;
  }
  msg += "\n\nYour previous JSON failed validation: ";
  msg += feedback;
  msg += "\nReturn corrected JSON only.";
  return msg;
}

// `cfg` and `provider` must not be null, since SystemPrompt dereferences the one and Plan calls
// through the other. An empty `now` means the system clock.
Planner::Planner(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider,
                 Clock now)
    : cfg_(std::move(cfg)), provider_(std::move(provider)), now_(std::move(now)) {}

text::Instant Planner::now() const {
  if (now_) return now_();
  return text::Instant(std::chrono::system_clock::now().time_since_epoch());
}

// The clock is read on each call, so two prompts from one planner can differ. The `planner::`
// qualifier is needed, as the bare name would find this method.
std::string Planner::SystemPrompt() const { return planner::SystemPrompt(*cfg_, now()); }

PlanResult Planner::Plan(const failure::Context& ctx, std::string_view question, RepairKind kind,
                         std::string_view feedback) const {
  std::string system = SystemPrompt();
  std::string user = BuildUserPrompt(question, kind, feedback);
  // A call made after the deadline fails at once, whatever the provider would
  // do with it, so a large repair budget can never outlive the request.
  auto reply = ctx.Expired() ? failure::Result<provider::ModelReply>(failure::Fail(failure::Context::DeadlineError()))
                             : provider_->Complete(ctx, system, user);
  if (!reply) {
    const failure::Error& cause = reply.error();
    failure::Error transport(failure::ErrModelTransport);
    std::string text = "planner: model call failed: " + transport.message() + ": " + cause.message();
    // Both errors are wrapped, so a search of the chain can find the transport failure as well as
    // its cause. No reply arrived, so the raw text and the endpoint stay empty.
    return PlanResult{failure::Fail(failure::Wrap2(std::move(text), transport, cause)), "", ""};
  }
  // The text must be parsed before the next line moves it into Raw. Raw is set even when parsing
  // fails, so the caller still has the reply.
  PlanResult out{ParseAST(reply->Text, cfg_.get()), "", std::move(reply->Endpoint)};
  out.Raw = std::move(reply->Text);
  // A decline passes through unchanged; other parse failures are marked as ErrModelOutput.
  if (!out.Tree && out.Tree.error().As<failure::UnsupportedRequestError>() == nullptr) {
    // A copy, not a reference: the assignment to out.Tree below replaces the error it comes from.
    const failure::Error cause = out.Tree.error();
    failure::Error output(failure::ErrModelOutput);
    std::string text = "planner: " + output.message() + ": " + cause.message();
    out.Tree = failure::Fail(failure::Wrap2(std::move(text), output, cause));
  }
  return out;
}

Planner New(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider,
            Planner::Clock now) {
  return Planner(std::move(cfg), std::move(provider), std::move(now));
}

}  // namespace palimbra::planner
