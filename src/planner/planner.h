// One model attempt: the system prompt and the user message, the call to the
// provider, and the reading of the reply. Every failure carries an identity
// (or the refusal payload) so the repair loop can tell a reply worth
// repairing from a transport failure or a refusal without reading messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/context.h"
#include "failure/error.h"
#include "json/value.h"
#include "provider/provider.h"
#include "text/time.h"

namespace palimbra::planner {

// What feedback an attempt carries.
enum class RepairKind : int64_t {
  None = 0,        // first attempt
  Validation = 1,  // the previous tree failed validation
  Parse = 2,       // the previous reply could not be read as a tree
};

// "none", "validation" or "parse"; "unknown" for any other value.
std::string_view ToString(RepairKind k);
// The JSON form: the kind's number.
json::Value ToJSON(RepairKind k);
// Reads the JSON form; empty for anything that is not one of the three.
std::optional<RepairKind> RepairKindFromJSON(const json::Value& v);

// The user message: the question, and on a repair attempt the feedback.
std::string BuildUserPrompt(std::string_view question, RepairKind kind, std::string_view feedback);

// The outcome of one attempt. `Raw` is the reply as the model wrote it; it
// is empty only when the call itself failed.
struct PlanResult {
  failure::Result<ast::Query> Tree;
  std::string Raw;
  // Label of the endpoint that answered; empty when the call failed or the
  // provider does not name itself.
  std::string Endpoint;
};

class Planner {
 public:
  using Clock = std::function<text::Instant()>;

  // `now` may be empty: the current UTC time is used then.
  Planner(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider, Clock now);

  // One attempt for `question`, with feedback from the previous attempt when
  // `kind` is not None.
  PlanResult Plan(const failure::Context& ctx, std::string_view question, RepairKind kind,
                  std::string_view feedback) const;

  // The system prompt at the planner's current instant.
  std::string SystemPrompt() const;

  const config::Config& Config() const { return *cfg_; }

 private:
  text::Instant now() const;

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<provider::ModelProvider> provider_;
  Clock now_;
};

Planner New(std::shared_ptr<const config::Config> cfg, std::shared_ptr<provider::ModelProvider> provider,
            Planner::Clock now = {});

}  // namespace palimbra::planner
