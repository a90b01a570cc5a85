#include "engine/engine.h"

#include <chrono>

#include "validate/validate.h"

namespace palimbra::engine {

namespace {

// Stands in for the model clients until they are part of the build: every
// call fails as a transport failure, so translation reports the real state
// instead of pretending to answer.
class NoClients : public provider::ModelProvider {
 public:
  failure::Result<provider::ModelReply> Complete(const failure::Context&, std::string_view, std::string_view) override {
    return failure::Fail(failure::Error("provider: no model client is available in this build"));
  }
};

}  // namespace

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
  return NewWithProvider(std::move(cfg), std::make_shared<NoClients>());
}

}  // namespace palimbra::engine
