/*
 * Binds one configuration to a provider, a planner and the generator registry, and turns query
 * trees into back-end queries. Both public generating calls look up the back end, validate the
 * tree and then share one private step that runs the generator; they differ in whether the scope
 * still has to be normalised. Failures come back as results, and the first one ends the call. The
 * planner and the generators take the time from the same clock.
 */
#include "engine/engine.h"

#include <chrono>

#include "provider/fallback.h"
#include "validate/validate.h"

namespace palimbra::engine {

// The planner is built from the members, as the parameters have been moved from by then. Its clock
// reads opts_, which is initialised last, so it must not be called before construction is
// complete.
Engine::Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider,
               EngineOptions opts)
    : cfg_(std::move(cfg)),
      provider_(std::move(provider)),
      planner_(planner::New(cfg_, provider_, [this] { return now(); })),
      registry_(gen::DefaultRegistry()),
      opts_(std::move(opts)) {}

text::Instant Engine::now() const {
  if (opts_.Now) return opts_.Now();
  return text::Instant(std::chrono::system_clock::now().time_since_epoch());
}

failure::Status Engine::Validate(const ast::Query& query) const { return validate::Validate(query, *cfg_); }

failure::Result<scope::ScopeFilters> Engine::NormalizeScope(const json::Value& scope) const {
  return scope::Normalize(scope, *cfg_);
}

failure::Result<scope::ScopeFilters> Engine::NormalizeScope(scope::Members&& scope) const {
  return scope::Normalize(std::move(scope), *cfg_);
}

failure::Result<std::pair<ast::Query, scope::ScopeFilters>> Engine::ApplyScope(const ast::Query& query,
                                                                               const json::Value& scope) const {
  auto filters = NormalizeScope(scope);
  if (!filters) return failure::Fail(filters.error());
  ast::Query scoped = scope::Apply(query, *filters);
  // The filters are moved out only after scope::Apply has read them.
  return std::make_pair(std::move(scoped), std::move(*filters));
}

// Expects a validated query and normalised filters, and checks neither.
failure::Result<Generated> Engine::generate(const gen::Generator& g, const ast::Query& query,
                                            scope::ScopeFilters filters) const {
  Generated out;
  out.Query = query;
  // The filters are moved into the result first because opts.Scope points at them there; the
  // pointer has to hold until Generate returns.
  out.Filters = std::move(filters);
  gen::GenOptions opts;
  // The clock is read once, so all relative dates resolved from these options share one instant.
  opts.Now = now();
  opts.KeepStatement = opts_.KeepStatement;
  opts.Scope = &out.Filters;
  auto r = g.Generate(out.Query, *cfg_, opts);
  if (!r) return failure::Fail(r.error());
  out.Result = std::move(*r);
  return out;
}

failure::Result<Generated> Engine::GenerateFrom(const ast::Query& query, const config::BackendText& backend,
                                                const json::Value& scope) const {
  gen::GeneratorPtr g = registry_.Get(backend);
  if (!g) return failure::Fail(registry_.UnknownBackend(backend.Text()));
  // The order fixes which error is seen: an unknown back end hides an invalid tree, which hides a
  // bad scope.
  if (auto s = Validate(query); !s) return failure::Fail(s.error());
  auto filters = NormalizeScope(scope);
  if (!filters) return failure::Fail(filters.error());
  return generate(*g, query, std::move(*filters));
}

// The filters must come from NormalizeScope of an engine with the same configuration, since they
// are not checked here.
failure::Result<Generated> Engine::GenerateScoped(const ast::Query& query, const config::BackendText& backend,
                                                  scope::ScopeFilters filters) const {
  gen::GeneratorPtr g = registry_.Get(backend);
  if (!g) return failure::Fail(registry_.UnknownBackend(backend.Text()));
  if (auto s = Validate(query); !s) return failure::Fail(s.error());
  return generate(*g, query, std::move(filters));
}

std::unique_ptr<Engine> NewWithProvider(std::shared_ptr<const config::Config> cfg,
                                        std::shared_ptr<provider::ModelProvider> provider, EngineOptions opts) {
  return std::make_unique<Engine>(std::move(cfg), std::move(provider), std::move(opts));
}

std::unique_ptr<Engine> New(std::shared_ptr<const config::Config> cfg, EngineOptions opts) {
  // Building the clients reads the key variables but touches no network, so
  // generate and validate stay cheap.
  auto provider = provider::ProvidersFrom(*cfg);
  // The configuration is moved only now, after the providers have been built from it; it must not
  // be null.
  return NewWithProvider(std::move(cfg), std::move(provider), std::move(opts));
}

}  // namespace palimbra::engine
