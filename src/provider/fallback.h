// Several model endpoints behind one provider: the configuration's primary
// block and its further blocks, tried in order until one answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "failure/context.h"
#include "failure/error.h"
#include "observe/event.h"
#include "provider/provider.h"

namespace palimbra::provider {

// One endpoint of the chain: the label its replies and failures are named
// by, and the provider that calls it.
struct FallbackEntry {
  std::string Label;
  std::shared_ptr<ModelProvider> Provider;
};

class FallbackProvider : public ModelProvider, public observe::ObserverSetter {
 public:
  explicit FallbackProvider(std::vector<FallbackEntry> entries) : entries_(std::move(entries)) {}

  // The first entry's reply that succeeds, named by its label in Endpoint.
  // Every entry is tried whatever the previous one failed with: a key or a
  // quota problem at one vendor says nothing about the next. The combined
  // failure is plain text, so kinds and retries stay inside each entry.
  failure::Result<ModelReply> Complete(const failure::Context& ctx, std::string_view system,
                                       std::string_view user) override;
  // Reaches every entry that reports events.
  void SetObserver(observe::Observer o) override;
  observe::ObserverSetter* AsObserverSetter() override { return this; }
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<FallbackEntry> entries_;
};

// The one provider for a configuration: the client of the only block that
// names an endpoint, a chain of them when there are several, and an
// endpoint-less chat-completions client (whose calls say what to configure)
// when there is none.
std::shared_ptr<ModelProvider> ProvidersFrom(const config::Config& cfg);

}  // namespace palimbra::provider
