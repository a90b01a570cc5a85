#include "provider/fallback.h"

#include <fmt/format.h>

#include "provider/openai.h"
#include "provider/presets.h"

namespace palimbra::provider {

failure::Result<ModelReply> FallbackProvider::Complete(const failure::Context& ctx, std::string_view system,
                                                       std::string_view user) {
  if (entries_.empty()) return failure::Fail(failure::Error("provider: fallback chain is empty"));
  std::string failures;
  for (const fallbackEntry& e : entries_) {
    if (ctx.Done()) break;
    failure::Result<ModelReply> r = e.provider->Complete(ctx, system, user);
    if (r) {
      r->Endpoint = e.label;
      return r;
    }
    if (!failures.empty()) failures += "; ";
    failures += e.label + ": " + r.error().message();
  }
  return failure::Fail(failure::Errorf("all {} model(s) failed: {}", entries_.size(), failures));
}

void FallbackProvider::SetObserver(observe::Observer o) {
  for (const fallbackEntry& e : entries_) {
    if (observe::ObserverSetter* s = e.provider->AsObserverSetter()) s->SetObserver(o);
  }
}

std::shared_ptr<ModelProvider> ProvidersFrom(const config::Config& cfg) {
  std::vector<fallbackEntry> entries;
  auto add = [&](const config::ModelConfig& m) {
    if (!config::IsEmptyModel(m)) entries.push_back({config::Label(m), ProviderFor(m)});
  };
  add(cfg.Model);
  for (const config::ModelConfig& m : cfg.Models) add(m);
  if (entries.empty()) return NewOpenAIProvider(cfg.Model);
  if (entries.size() == 1) return std::move(entries.front().provider);
  return std::make_shared<FallbackProvider>(std::move(entries));
}

}  // namespace palimbra::provider
