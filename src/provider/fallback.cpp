#include "provider/fallback.h"

#include <fmt/format.h>

#include "config/model.h"
#include "provider/openai.h"
#include "provider/presets.h"

namespace palimbra::provider {

failure::Result<ModelReply> FallbackProvider::Complete(const failure::Context& ctx, std::string_view system,
                                                       std::string_view user) {
  if (entries_.empty()) return failure::Fail(failure::Error("provider: fallback chain is empty"));
  std::string failures;
  bool deadline = false;
  for (const FallbackEntry& e : entries_) {
    if (ctx.Done()) break;
    failure::Result<ModelReply> r = e.Provider->Complete(ctx, system, user);
    if (r) {
      r->Endpoint = e.Label;
      return r;
    }
    deadline = deadline || r.error().Is(failure::ErrDeadlineExceeded);
    if (!failures.empty()) failures += "; ";
    failures += e.Label + ": " + r.error().message();
  }
  failure::Error all = failure::Errorf("all {} model(s) failed: {}", entries_.size(), failures);
  // The entries' own errors stay out of the combined one, but a request
  // that ran out of time must still read as a time-out, not as a failure
  // of the endpoints.
  if (deadline || ctx.Expired()) all = all.WithCause(failure::Context::DeadlineError());
  return failure::Fail(std::move(all));
}

void FallbackProvider::SetObserver(observe::Observer o) {
  for (const FallbackEntry& e : entries_) {
    if (observe::ObserverSetter* s = e.Provider->AsObserverSetter()) s->SetObserver(o);
  }
}

std::shared_ptr<ModelProvider> ProvidersFrom(const config::Config& cfg) {
  std::vector<FallbackEntry> entries;
  // One schema for every block that asks for it, built only when one does.
  std::shared_ptr<const constrain::Schema> schema;
  auto add = [&](const config::ModelConfig& m) {
    if (config::IsEmptyModel(m)) return;
    if (m.StructuredOutput && !schema) schema = std::make_shared<const constrain::Schema>(constrain::Build(cfg));
    entries.push_back({config::Label(m), ProviderFor(m, schema)});
  };
  add(cfg.Model);
  for (const config::ModelConfig& m : cfg.Models) add(m);
  if (entries.empty()) return NewOpenAIProvider(cfg.Model);
  if (entries.size() == 1) return std::move(entries.front().Provider);
  return std::make_shared<FallbackProvider>(std::move(entries));
}

}  // namespace palimbra::provider
