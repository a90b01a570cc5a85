// Internal to the config subsystem: only its own files and its tests include it.
// Load-time checks of the configuration, shared by the loader's files. Each
// returns the first failure with its final message, or success. Not part of
// the public interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "failure/error.h"
#include "text/space.h"

namespace palimbra::config {

using text::TrimSpace;

// Helpers of the loader and the accessors; the names are internal to config.
// The flag when present, else `def`.
bool boolOr(const std::optional<bool>& flag, bool def);
// The default operator set of a type, in prompt order; empty for unknown types.
std::vector<std::string> defaultOperatorsFor(std::string_view type);
// Whether the field's element type (itemType for arrays, default string) is
// string or enum.
bool carriesStrings(const Field& f);
// Whether the text is exactly "lower" or "upper".
bool validValueCase(std::string_view vc);
// Non-empty, "."-separated, no empty segment, no segment starting with "$",
// no NUL byte.
bool validDotPath(std::string_view path);
// How many of index, indexes, alias and routing are set.
int elasticSourceCount(const BackendConfig& b);
// A positive value as is, 0 gives `def`, negative gives 0 (no limit).
int64_t limitOr(int64_t value, int64_t def);
// ASCII letters, digits and "_", not starting with a digit.
bool validEnvVarName(std::string_view name);

// A name or value quoted for a message (text::Quote).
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
