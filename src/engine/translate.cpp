/*
 * Turns a question into a query for one backend by asking the planner for a tree, validating it
 * and generating from it. The generator and the scope filters are settled first, so a bad backend
 * or scope fails before the planner is asked. An unparseable reply or a validation error goes back
 * to the planner as feedback until the repair budget is spent, while other failures end the call
 * at once. With an observer set, each attempt emits one attempt event and each return path one
 * final event.
 */
#include "engine/translate.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "config/backend_name.h"
#include "engine/engine.h"
#include "explain/explain.h"
#include "failure/identities.h"
#include "observe/event.h"
#include "policy/policy.h"
#include "validate/validate.h"

namespace palimbra::engine {

namespace {

// The events of one Translate call. Nothing is built without an observer.
class TranslateEvents {
 public:
  // Keeps references and a view, not copies, so the context, observer, entity and backend text
  // must outlive this object. The clock starts here, so the reported duration also covers
  // generator lookup and scope normalization.
  TranslateEvents(const failure::Context& ctx, const observe::Observer& obs, const std::string& entity,
                  std::string_view backend, int64_t maxRaw)
      : ctx_(ctx),
        obs_(obs),
        entity_(entity),
        backend_(backend),
        maxRaw_(maxRaw),
        start_(std::chrono::steady_clock::now()) {}

  void Attempt(int64_t i, observe::Outcome outcome, const failure::Error* err, std::string_view raw) const {
    if (!obs_) return;
    observe::Event e = base(observe::kKindAttempt, i, outcome, err);
    // Only a failed attempt carries the reply, cut to the configured length; a successful one
    // leaves Raw unset.
    if (err != nullptr) e.Raw = observe::TruncateRaw(raw, maxRaw_);
    observe::Emit(ctx_, obs_, std::move(e));
  }

  void Final(int64_t i, observe::Outcome outcome, const failure::Error* err, const scope::ScopeFilters* filters,
             const std::vector<std::string>* warnings) const {
    if (!obs_) return;
    observe::Event e = base(observe::kKindTranslate, i, outcome, err);
    // The zero-based index of the last attempt equals the number of repairs made: ending at i = 2
    // means three attempts, two of them repairs.
    e.RepairAttempts = i;
    e.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    // Null filters mean the call ended before the scope was normalized, so there are no keys to
    // report.
    if (filters != nullptr) e.ScopeKeys = scope::Keys(*filters);
    if (warnings != nullptr) e.Warnings = *warnings;
    observe::Emit(ctx_, obs_, std::move(e));
  }

 private:
  observe::Event base(std::string_view kind, int64_t i, observe::Outcome outcome, const failure::Error* err) const {
    observe::Event e;
    e.Kind = kind;
    e.Attempt = i;
    e.Entity = entity_;
    e.Backend = backend_;
    e.Outcome = outcome;
    if (err != nullptr) e.Err = *err;
    return e;
  }

  const failure::Context& ctx_;
  const observe::Observer& obs_;
  const std::string& entity_;
  std::string_view backend_;
  int64_t maxRaw_;
  std::chrono::steady_clock::time_point start_;
};

// The refusal test comes first, so an error matching both tests counts as a refusal and is not
// retried. Anything unrecognised falls through to a transport error, which also ends the call.
observe::Outcome failedPlanOutcome(const failure::Error& err) {
  if (err.As<failure::UnsupportedRequestError>() != nullptr) return observe::Outcome::Refusal;
  if (err.Is(failure::ErrModelOutput)) return observe::Outcome::ParseError;
  return observe::Outcome::TransportError;
}

}  // namespace

failure::Result<TranslateResult> Engine::Translate(const failure::Context& ctx, std::string_view question,
                                                   const config::BackendText& backend, const json::Value& scope) const {
  // Normalization is passed as a callback so that translate can check the backend first; with both
  // wrong, the caller sees the backend error.
  return translate(ctx, question, backend, [&] { return scope::Normalize(scope, *cfg_); });
}

failure::Result<TranslateResult> Engine::Translate(const failure::Context& ctx, std::string_view question,
                                                   const config::BackendText& backend, scope::Members&& scope) const {
  // The callback moves from the scope, so it must run at most once. translate keeps to that by
  // calling it before the loop.
  return translate(ctx, question, backend, [&] { return scope::Normalize(std::move(scope), *cfg_); });
}

failure::Result<TranslateResult> Engine::translate(
    const failure::Context& ctx, std::string_view question, const config::BackendText& backend,
    const std::function<failure::Result<scope::ScopeFilters>()>& normalize) const {
  TranslateEvents events(ctx, opts_.Observe, cfg_->Entity, backend.Text(), opts_.MaxRawLength);

  gen::GeneratorPtr generator = registry_.Get(backend);
  if (!generator) {
    failure::Error err = registry_.UnknownBackend(backend.Text());
    events.Final(0, observe::Outcome::CallerError, &err, nullptr, nullptr);
    return failure::Fail(std::move(err));
  }
  auto filters = normalize();
  if (!filters) {
    events.Final(0, observe::Outcome::CallerError, &filters.error(), nullptr, nullptr);
    return failure::Fail(filters.error());
  }

  // A negative budget would leave nothing to try and nothing to report; one
  // attempt is always made.
  const int64_t maxRepairs = opts_.MaxRepairs < 0 ? 0 : opts_.MaxRepairs;
  planner::RepairKind kind = planner::RepairKind::None;
  std::string feedback;
  // Set on both paths that reach the bottom of the loop, so it holds a value whenever the loop
  // breaks.
  std::optional<failure::Error> last;
  // Counting up to maxRepairs and stopping there (rather than looping while
  // i < maxRepairs + 1) keeps the largest budget from overflowing.
  for (int64_t i = 0;; ++i) {
    // The first attempt passes no repair kind and empty feedback; later ones pass the kind and
    // message of the failure just before, not of earlier ones.
    planner::PlanResult plan = planner_.Plan(ctx, question, kind, feedback);
    if (!plan.Tree) {
      const failure::Error& err = plan.Tree.error();
      observe::Outcome outcome = failedPlanOutcome(err);
      events.Attempt(i, outcome, &err, plan.Raw);
      if (outcome != observe::Outcome::ParseError) {
        events.Final(i, outcome, &err, &*filters, nullptr);
        return failure::Fail(err);
      }
      kind = planner::RepairKind::Parse;
      feedback = err.message();
      // Copied because err refers into plan, which is destroyed at the end of this iteration.
      last = err;
    } else if (auto valid = validate::Validate(*plan.Tree, *cfg_); !valid) {
      const failure::Error& err = valid.error();
      // A policy violation is final even with repairs left, and it is converted before being
      // reported and returned.
      if (const auto* pv = err.As<policy::PolicyViolationError>()) {
        failure::Error violation = policy::ToError(*pv);
        events.Attempt(i, observe::Outcome::PolicyViolation, &violation, plan.Raw);
        events.Final(i, observe::Outcome::PolicyViolation, &violation, &*filters, nullptr);
        return failure::Fail(std::move(violation));
      }
      events.Attempt(i, observe::Outcome::ValidationError, &err, plan.Raw);
      kind = planner::RepairKind::Validation;
      feedback = err.message();
      last = err;
    } else {
      // Emitted before generation, so a generation failure shows as an OK attempt followed by a
      // GenerateError final event.
      events.Attempt(i, observe::Outcome::OK, nullptr, "");
      auto generated = generate(*generator, *plan.Tree, *filters);
      if (!generated) {
        events.Final(i, observe::Outcome::GenerateError, &generated.error(), &*filters, nullptr);
        return failure::Fail(generated.error());
      }
      TranslateResult out;
      // Must run before the filters are moved into the result below, since the explanation reads
      // them.
      out.Explain = explain::Explain(&generated->Query, cfg_.get(), generated->Filters);
      out.AST = opts_.ScopeInAST ? generated->Scoped() : std::move(*plan.Tree);
      // Copied before the next line moves the whole generated result away.
      out.Warnings = generated->Result.Warnings;
      out.Query = std::move(generated->Result);
      out.Raw = std::move(plan.Raw);
      out.RepairAttempts = i;
      out.ProviderUsed = std::move(plan.Endpoint);
      out.Scope = std::move(generated->Filters);
      // Reads the scope from the result because the generated filters have already been moved
      // there.
      events.Final(i, observe::Outcome::OK, nullptr, &out.Scope, &out.Warnings);
      return out;
    }
    // With maxRepairs = 2, attempts 0, 1 and 2 run and the third failure breaks out; with 0, the
    // first failure does.
    if (i >= maxRepairs) break;
  }

  // Converted to unsigned before adding one, since the largest int64_t budget plus one would
  // overflow as a signed value.
  const uint64_t attempts = static_cast<uint64_t>(maxRepairs) + 1;
  std::string text =
      last->Is(failure::ErrModelOutput)
          ? fmt::format("model returned unparseable output on all {} attempt(s); last error: {}", attempts,
                        last->message())
          : fmt::format("translation failed validation after {} attempt(s); last error: {}", attempts, last->message());
  failure::Error err = failure::Wrap(std::move(text), *last);
  events.Final(maxRepairs, observe::Outcome::BudgetExhausted, &err, &*filters, nullptr);
  return failure::Fail(std::move(err));
}

}  // namespace palimbra::engine
