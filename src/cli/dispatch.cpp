#include "cli/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "cli/logging.h"
#include "cli/observer.h"
#include "cli/run.h"
#include "config/backend_name.h"
#include "config/load.h"
#include "config/records.h"
#include "constrain/schema.h"
#include "engine/engine.h"
#include "explain/explain.h"
#include "outcome/classify.h"
#include "policy/policy.h"
#include "scope/scope.h"
#include "text/quote.h"
#include "text/space.h"
#include "validate/validate.h"

namespace palimbra::cli {

std::vector<Detail> detailsFrom(const validate::ValidationErrors& errs) {
  std::vector<Detail> out;
  out.reserve(errs.Errors.size());
  for (const validate::ValidationError& e : errs.Errors) {
    out.push_back(Detail{std::string(Word(e.Code)), e.Path, e.Field, e.Error(), e.Suggestions});
  }
  return out;
}

// Empties errs while it builds the details, so the caller must not read the list afterwards.
std::vector<Detail> detailsFrom(validate::ValidationErrors&& errs) {
  std::vector<Detail> out;
  out.reserve(errs.Errors.size());
  for (validate::ValidationError& e : errs.Errors) {
    // Built before the moves below: braced initialisers run left to right, so calling e.Error() in
    // its place there would see Path and Field already moved from.
    std::string message = e.Error();
    out.push_back(Detail{std::string(Word(e.Code)), std::move(e.Path), std::move(e.Field), std::move(message),
                         std::move(e.Suggestions)});
    e = validate::ValidationError();  // released as it goes, not all at the end
  }
  errs.Errors.clear();
  return out;
}

namespace {

// `owned`, when given, is err's validation list, free to be moved.
Response classifyImpl(const OpText& op, const failure::Error& err, validate::ValidationErrors* owned) {
  outcome::Code code = outcome::Classify(&err);
  // Only generate renames an unclassified failure; under any other op the code stays Internal.
  if (code == outcome::Code::Internal && op == Op::Generate) code = outcome::Code::GenerateFailed;
  // The message is read while the validation list is still whole, since detailsFrom may empty it
  // further down.
  Response r = errorResponse(op.Text(), code, err.message());
  if (code == outcome::Code::PolicyViolation) {
    // If the error carries no such payload, the response keeps just its code and message.
    if (const auto* p = err.As<policy::PolicyViolationError>()) {
      r.PolicyError = PolicyErrorDetail{p->Field, p->RequireAlsoOneOf, p->Message};
    }
  } else if (code == outcome::Code::ValidationFailed) {
    if (owned != nullptr) {
      r.Details = detailsFrom(std::move(*owned));
    } else if (const auto* v = err.As<validate::ValidationErrors>()) {
      r.Details = detailsFrom(*v);
    }
  }
  return r;
}

}  // namespace

Response classify(const OpText& op, const failure::Error& err) { return classifyImpl(op, err, nullptr); }

Response classify(const OpText& op, failure::Error&& err) {
  // A null from SolePayload sends classifyImpl to the copying branch, which leaves a list shared
  // with another error intact.
  return classifyImpl(op, err, err.SolePayload<validate::ValidationErrors>());
}

// A word that is not blank comes back exactly as written, with any surrounding spaces kept.
std::string effectiveBackend(const std::string& backend) {
  return text::IsBlank(backend) ? std::string(config::Word(config::BackendName::SQL)) : backend;
}

void fillQuery(Response& r, gen::Result&& g) {
  r.Backend = std::move(g.Backend);
  r.SQL = std::move(g.SQL);
  r.Args = std::move(g.Args);
  r.Statement = std::move(g.Statement);
  r.Doc = std::move(g.Doc);
  if (r.Warnings.empty()) r.Warnings = std::move(g.Warnings);
}

namespace {

// The findings of a failed request no longer need the engine or its
// configuration. With a configuration of many fields that is most of the
// memory held while the answer is built, so both go first.
Response failWith(const OpText& op, std::unique_ptr<engine::Engine>& eng, failure::Error&& err) {
  // The handler's own pointer is null after this, so it must return the response at once and not
  // touch eng again.
  eng.reset();
  return classify(op, std::move(err));
}

// The message for an op whose request lacks a member it needs.
std::string lacking(Op op, std::string_view what) {
  return fmt::format("op {} requires {}", text::Quote(Word(op)), what);
}

Response handleValidate(std::unique_ptr<engine::Engine>& eng, const OpText& op, const Request& req) {
  if (!req.Ast) return errorResponse(req.Op, outcome::Code::InvalidRequest, lacking(Op::Validate, "an \"ast\" object"));
  if (auto s = eng->Validate(*req.Ast); !s) return failWith(op, eng, std::move(s.error()));
  Response r;
  r.Success = true;
  r.Op = req.Op;
  r.Ast = *req.Ast;
  r.Explain = explain::Explain(&*req.Ast, &eng->Config());
  return r;
}

Response handleGenerate(std::unique_ptr<engine::Engine>& eng, const OpText& op, const config::BackendText& backend,
                        Request& req) {
  if (!req.Ast) {
    return errorResponse(req.Op, outcome::Code::InvalidRequest, lacking(Op::Generate, "an \"ast\" object"));
  }
  // The scope is checked before the tree, so a bad scope is reported even
  // when the tree is also invalid. Its members move into the filters.
  auto filters = eng->NormalizeScope(std::move(req.Scope));
  if (!filters) return errorResponse(req.Op, outcome::Code::InvalidScope, filters.error().message());
  auto result = eng->GenerateScoped(*req.Ast, backend, std::move(*filters));
  if (!result) return failWith(op, eng, std::move(result.error()));
  Response r;
  r.Success = true;
  r.Op = req.Op;
  r.Warnings = result->Result.Warnings;
  r.Ast = eng->Options().ScopeInAST ? result->Scoped() : *req.Ast;
  r.ExplainFrom = Response::ExplainSource{std::move(result->Query), eng->SharedConfig()};
  r.ScopeFilters = std::move(result->Filters);
  fillQuery(r, std::move(result->Result));
  return r;
}

Response handleTranslate(const failure::Context& ctx, const engine::Engine& eng, const OpText& op,
                         const config::BackendText& backend, Request& req) {
  if (text::IsBlank(req.Query))
    return errorResponse(req.Op, outcome::Code::InvalidRequest, lacking(Op::Translate, "a non-empty \"query\" string"));
  auto result = eng.Translate(ctx, req.Query, backend, std::move(req.Scope));
  if (!result) return classify(op, std::move(result.error()));
  Response r;
  r.Success = true;
  r.Op = req.Op;
  r.Ast = result->AST;
  r.Explain = result->Explain;
  r.Warnings = result->Warnings;
  r.ScopeFilters = std::move(result->Scope);
  r.ProviderUsed = result->ProviderUsed;
  r.RepairAttempts = result->RepairAttempts;
  if (req.Opts.IncludeRaw) r.Raw = result->Raw;
  fillQuery(r, std::move(result->Query));
  return r;
}

// The schema constrained replies are decoded under, for callers that
// evaluate it or drive a model themselves.
Response handleSchema(const failure::Context& ctx, const observe::Logger& log, const config::Config& cfg,
                      const Request& req) {
  constrain::Schema schema = constrain::Build(cfg);
  observe::Observer obs = LogObserver(&log);
  // A degraded step is reported as an event and does not fail the request.
  for (const std::string& step : schema.Degraded) {
    observe::Event e;
    e.Kind = std::string(observe::kKindSchemaDegraded);
    e.Step = step;
    observe::Emit(ctx, obs, std::move(e));
  }
  Response r;
  r.Success = true;
  r.Op = req.Op;
  r.Schema = std::move(schema.Doc);
  return r;
}

std::string offeredOps() {
  std::string out;
  for (Op op : kOfferedOps) {
    if (!out.empty()) out += ", ";
    out += Word(op);
  }
  return out;
}

Response dispatchOp(const failure::Context& ctx, observe::Logger& log, Request& req, const OpText& op,
                    const engine::Factory& engines) {
  if (req.Op.empty()) {
    return errorResponse("", outcome::Code::InvalidRequest,
                         fmt::format("request is missing \"op\" (expected one of: {})", offeredOps()));
  }
  // The version handshake is answered before dispatch (handle), so here it
  // is as unknown as any other word.
  const std::optional<Op> known = op.Known();
  if (!known || *known == Op::Version) {
    return errorResponse(req.Op, outcome::Code::UnknownOp,
                         fmt::format("unknown op {} (expected one of: {})", text::Quote(req.Op), offeredOps()));
  }
  if (!req.Config) {
    return errorResponse(req.Op, outcome::Code::InvalidRequest,
                         fmt::format("op {} requires a {} object", text::Quote(req.Op), text::Quote("config")));
  }
  auto cfg = config::ParseConfigValue(*req.Config, req.ConfigFields.get());
  if (!cfg) return errorResponse(req.Op, outcome::Code::InvalidConfig, cfg.error().message());
  const bool logging = logs(log);
  if (logging) {
    log = log.With({observe::Str("entity", (*cfg)->Entity),
                    observe::Int("config_fields", static_cast<int64_t>((*cfg)->Fields.size()))});
  }
  if (*known == Op::Schema) return handleSchema(ctx, log, **cfg, req);
  // Every copy of the logger carries its attributes, and a scope of many
  // keys makes this one megabytes: it is made only when something logs.
  if (logging) {
    if (auto keys = req.Scope.Keys(); !keys.empty()) log = log.With({observe::Strs("scope_keys", keys)});
  }

  // A negative budget would leave the repair loop with no attempt to make and
  // nothing to report, so it is refused rather than guessed at.
  if (req.Opts.MaxRepairs && *req.Opts.MaxRepairs < 0) {
    return errorResponse(req.Op, outcome::Code::InvalidRequest,
                         fmt::format("options.maxRepairs must be 0 or more, got {}", *req.Opts.MaxRepairs));
  }
  // Events only ever reach the log.
  observe::Observer obs = logging ? LogObserver(&log) : nullptr;
  engine::EngineOptions opts;
  opts.ScopeInAST = req.Opts.ScopeInAst;
  // The response writes statements out from their compact form.
  opts.KeepStatement = true;
  if (req.Opts.MaxRepairs) opts.MaxRepairs = *req.Opts.MaxRepairs;
  opts.Observe = obs;
  // The engine takes the only reference, so that dropping it frees the
  // configuration (see failWith).
  std::unique_ptr<engine::Engine> eng =
      engines ? engines(std::move(*cfg), std::move(opts)) : engine::New(std::move(*cfg), std::move(opts));
  if (auto* setter = eng->Provider() ? eng->Provider()->AsObserverSetter() : nullptr) setter->SetObserver(obs);

  if (*known == Op::Validate) return handleValidate(eng, op, req);

  // The back end is named by word once, here; the raw text stays for
  // messages and logs.
  const config::BackendText backend(effectiveBackend(req.Backend));
  if (!eng->Registry().Get(backend)) {
    return errorResponse(req.Op, outcome::Code::UnknownBackend,
                         eng->Registry().UnknownBackend(backend.Text()).message());
  }
  if (logging) log = log.With({observe::Str("backend", backend.Text())});
  if (*known == Op::Generate) return handleGenerate(eng, op, backend, req);
  return handleTranslate(ctx, *eng, op, backend, req);
}

}  // namespace

Response dispatch(const failure::Context& ctx, const observe::Logger& base, Request& req, const OpText& op,
                  const engine::Factory& engines) {
  if (!logs(base)) {
    observe::Logger off = base;
    return dispatchOp(ctx, off, req, op, engines);
  }
  auto start = std::chrono::steady_clock::now();
  observe::Logger log = base.With({observe::Str("component", "cli"), observe::Str("operation", req.Op)});
  Response r = dispatchOp(ctx, log, req, op, engines);
  logOutcome(log, &r, std::chrono::steady_clock::now() - start);
  return r;
}

}  // namespace palimbra::cli
