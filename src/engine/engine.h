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
#include "config/backend_name.h"
#include "config/records.h"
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

// How one engine works; fixed when the engine is built.
struct EngineOptions {
  // Repair budget of the translation loop: at most MaxRepairs + 1 attempts.
  int64_t MaxRepairs = 2;
  // The engine's clock; the current UTC time when unset. Generators read the
  // same clock, so relative dates follow it.
  std::function<text::Instant()> Now;
  // Return the scoped tree instead of the caller's or model's tree.
  bool ScopeInAST = false;
  // SQL comes back as gen::Result::Statement rather than spelt out (see
  // gen::GenOptions::KeepStatement).
  bool KeepStatement = false;
  observe::Observer Observe;
  // Raw model output kept in events: 0 means 4096 bytes, negative no limit.
  int64_t MaxRawLength = 0;
};

// A generated query together with what it was generated from: the caller's
// tree and the scope filters, which the generators place before the tree's
// own conditions without building a node per filter.
struct Generated {
  gen::Result Result;
  ast::Query Query;
  scope::ScopeFilters Filters;
  // The caller's tree with the scope applied (scope::Apply), built anew on
  // each call; for a scope of many keys it is far larger than the query.
  ast::Query Scoped() const { return scope::Apply(Query, Filters); }
};

class Engine : public observe::ObserverSetter {
 public:
  Engine(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider,
         EngineOptions opts = {});
  // The planner reads the engine's clock through a pointer to the engine.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A question to a back-end query through the model: back-end lookup and
  // scope check before any model call, then at most MaxRepairs + 1 attempts,
  // parse and validation failures fed back to the model as repairs.
  failure::Result<TranslateResult> Translate(const failure::Context& ctx, std::string_view question,
                                             const config::BackendText& backend, const json::Value& scope) const;
  // The same with the scope as a request carries it, given up.
  failure::Result<TranslateResult> Translate(const failure::Context& ctx, std::string_view question,
                                             const config::BackendText& backend, scope::Members&& scope) const;

  // The caller's tree to a back-end query: back-end lookup, validation,
  // scope normalisation and application, generation.
  failure::Result<Generated> GenerateFrom(const ast::Query& query, const config::BackendText& backend,
                                          const json::Value& scope) const;
  // The same with a scope that NormalizeScope has already checked, so that a
  // caller that reports scope problems first applies the scope only once.
  failure::Result<Generated> GenerateScoped(const ast::Query& query, const config::BackendText& backend,
                                            scope::ScopeFilters filters) const;
  // The caller's scope as filters, or the scope error.
  failure::Result<scope::ScopeFilters> NormalizeScope(const json::Value& scope) const;
  // The same with the scope as a request carries it, given up: its values
  // move into the filters.
  failure::Result<scope::ScopeFilters> NormalizeScope(scope::Members&& scope) const;
  // The scoped tree and the filters that were applied.
  failure::Result<std::pair<ast::Query, scope::ScopeFilters>> ApplyScope(const ast::Query& query,
                                                                         const json::Value& scope) const;
  failure::Status Validate(const ast::Query& query) const;

  // The engine reports events to the observer it was built with, or to the
  // one set here by the host that attaches observers to every reporter.
  void SetObserver(observe::Observer o) override { opts_.Observe = std::move(o); }
  const EngineOptions& Options() const { return opts_; }
  const config::Config& Config() const { return *cfg_; }
  const std::shared_ptr<const config::Config>& SharedConfig() const { return cfg_; }
  std::vector<std::string> Backends() const { return registry_.Backends(); }
  const gen::Registry& Registry() const { return registry_; }
  provider::ModelProvider* Provider() const { return provider_.get(); }

 private:
  text::Instant now() const;
  // Translate, the scope normalised by `normalize` once the back end is
  // known.
  failure::Result<TranslateResult> translate(
      const failure::Context& ctx, std::string_view question, const config::BackendText& backend,
      const std::function<failure::Result<scope::ScopeFilters>()>& normalize) const;
  failure::Result<Generated> generate(const gen::Generator& g, const ast::Query& query,
                                      scope::ScopeFilters filters) const;

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<provider::ModelProvider> provider_;
  planner::Planner planner_;
  gen::Registry registry_;
  EngineOptions opts_;
};

// Builds an engine for one request's configuration; the front end is handed
// one so that tests can put a provider of their own behind it.
using Factory = std::function<std::unique_ptr<Engine>(std::shared_ptr<const config::Config>, EngineOptions)>;

// Builds the engine with the provider chain made from the configuration's
// model blocks.
std::unique_ptr<Engine> New(std::shared_ptr<const config::Config> cfg, EngineOptions opts = {});
// Builds the engine around a provider of the caller's.
std::unique_ptr<Engine> NewWithProvider(std::shared_ptr<const config::Config> cfg,
                                        std::shared_ptr<provider::ModelProvider> provider, EngineOptions opts = {});

}  // namespace palimbra::engine
