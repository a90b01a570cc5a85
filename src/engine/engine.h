// The library's entry point: one parsed configuration bound to a model
// provider and the generator registry, offering the operations the front end
// calls. One engine serves one configuration for one request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "config/config.h"
#include "engine/translate.h"
#include "failure/context.h"
#include "failure/error.h"
#include "gen/gen.h"
#include "json/value.h"
#include "observe/event.h"
#include "planner/planner.h"
#include "provider/provider.h"
#include "scope/scope.h"
#include "text/time.h"

namespace palimbra::engine {

class Engine : public observe::ObserverSetter {
 public:
  // Repair budget of the translation loop: at most MaxRepairs + 1 attempts.
  int64_t MaxRepairs = 2;
  // The engine's clock; the current UTC time when unset. Generators read the
  // same clock, so relative dates follow it.
  std::function<text::Instant()> Now;
  // Return the scoped tree instead of the caller's or model's tree.
  bool ScopeInAST = false;
  observe::Observer Observe;
  // Raw model output kept in events: 0 means 4096 bytes, negative no limit.
  int64_t MaxRawLength = 0;

  Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider);
  // The planner reads the engine's clock through a pointer to the engine.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A question to a back-end query through the model: back-end lookup and
  // scope check before any model call, then at most MaxRepairs + 1 attempts,
  // parse and validation failures fed back to the model as repairs.
  failure::Result<TranslateResult> Translate(const failure::Context& ctx, std::string_view question,
                                             std::string_view backend, const json::Value& scope) const;

  // The caller's tree to a back-end query: back-end lookup, validation,
  // scope normalisation and application, generation.
  failure::Result<gen::Result> GenerateFrom(const ast::Query& query, std::string_view backend,
                                            const json::Value& scope) const;
  // The scoped tree and the filters that were applied.
  failure::Result<std::pair<ast::Query, std::vector<scope::ScopeFilter>>> ApplyScope(const ast::Query& query,
                                                                                     const json::Value& scope) const;
  failure::Status Validate(const ast::Query& query) const;

  void SetObserver(observe::Observer o) override { Observe = std::move(o); }
  const config::Config& Config() const { return *cfg_; }
  std::vector<std::string> Backends() const { return registry_.Backends(); }
  const gen::Registry& Registry() const { return registry_; }
  provider::ModelProvider* Provider() const { return provider_.get(); }

 private:
  text::Instant now() const;

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<provider::ModelProvider> provider_;
  planner::Planner planner_;
  gen::Registry registry_;
};

// Builds the engine with the provider chain made from the configuration's
// model blocks.
std::unique_ptr<Engine> New(std::shared_ptr<const config::Config> cfg);
// Builds the engine around a provider of the caller's.
std::unique_ptr<Engine> NewWithProvider(std::shared_ptr<const config::Config> cfg,
                                        std::shared_ptr<provider::ModelProvider> provider);

}  // namespace palimbra::engine
