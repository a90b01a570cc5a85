#include "engine/engine.h"

#include <chrono>

#include "provider/presets.h"
#include "validate/validate.h"

namespace palimbra::engine {

Engine::Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider)
    : cfg_(std::move(cfg)),
      provider_(std::move(provider)),
      planner_(planner::New(cfg_, provider_, [this] { return now(); })),
      registry_(gen::DefaultRegistry()) {}

text::Instant Engine::now() const {
  if (Now) return Now();
  return text::Instant(std::chrono::system_clock::now().time_since_epoch());
}

failure::Status Engine::Validate(const ast::Query& query) const { return validate::Validate(query, *cfg_); }

failure::Result<std::pair<ast::Query, std::vector<scope::ScopeFilter>>> Engine::ApplyScope(
    const ast::Query& query, const json::Value& scope) const {
  auto filters = scope::Normalize(scope, *cfg_);
  if (!filters) return failure::Fail(filters.error());
  ast::Query scoped = scope::Apply(query, *filters);
  return std::make_pair(std::move(scoped), std::move(*filters));
}

failure::Result<gen::Result> Engine::GenerateFrom(const ast::Query& query, std::string_view backend,
                                                  const json::Value& scope) const {
  gen::GeneratorPtr g = registry_.Get(backend);
  if (!g) {
    return failure::Fail(registry_.UnknownBackend(backend));
  }
  if (auto s = Validate(query); !s) return failure::Fail(s.error());
  auto scoped = ApplyScope(query, scope);
  if (!scoped) return failure::Fail(scoped.error());
  gen::GenOptions opts;
  opts.Now = now();
  return g->Generate(scoped->first, *cfg_, opts);
}

std::unique_ptr<Engine> NewWithProvider(std::shared_ptr<const config::Config> cfg,
                                        std::shared_ptr<provider::ModelProvider> provider) {
  return std::make_unique<Engine>(std::move(cfg), std::move(provider));
}

std::unique_ptr<Engine> New(std::shared_ptr<const config::Config> cfg) {
  // A single endpoint from the primary block; building a client reads the
  // key variable but touches no network, so generate and validate stay cheap.
  auto provider = provider::ProviderFor(cfg->Model);
  return NewWithProvider(std::move(cfg), std::move(provider));
}

}  // namespace palimbra::engine
