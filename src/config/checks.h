// Load-time checks of the configuration, shared by the loader's files. Each
// returns the first failure with its final message, or success. Not part of
// the public interface.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "failure/error.h"
#include "text/space.h"

namespace palimbra::config {

using text::TrimSpace;

// %q of messages.
std::string Q(std::string_view s);

// Primary and further model blocks: apiKeyEnv, then protocol.
failure::Status validateModelBlock(const ModelConfig& m, std::string_view label);

// Per-field checks, in loader order.
failure::Status validateSQLMappings(const Field& f);
failure::Status validateFieldMetadata(const Field& f);
failure::Status validateCaseRules(const Field& f);
failure::Status validateKeywordMapping(const Field& f);
failure::Status validateMongoPaths(const Field& f);
failure::Status validateElasticPaths(const Field& f);

// Back ends. The routing check reads the finished field index.
failure::Status validateSQLSource(std::string_view name, const BackendConfig& b);
failure::Status validateElasticSource(const Config& cfg, std::string_view name, const BackendConfig& b);
failure::Status validateIndexRouting(const Config& cfg, std::string_view name, const IndexRouting& r);

// Policy (after the field index is complete).
failure::Status validatePolicyRequires(const Config& cfg);
failure::Status validateRequiredScope(const Policy& p);

}  // namespace palimbra::config
