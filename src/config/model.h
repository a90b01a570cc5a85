// Model blocks: the settings the model clients read once defaults are taken
// into account, and how an endpoint's URL is shown. None of them can fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/records.h"

namespace palimbra::config {

// "provider/model", else model, provider, baseURL, else "model". A baseURL
// is shown without its user information: credentials written into a URL
// must not reach messages, results or logs.
std::string Label(const ModelConfig& m);
// The user information of a URL ("user:secret" in https://user:secret@host/),
// or empty when it has none.
std::string_view UserInfo(std::string_view url);
// The URL with its user information and the "@" after it removed.
std::string WithoutUserInfo(std::string_view url);
// The URL as messages and labels show it: without user information, query
// string or fragment (endpoints that take a key in the query string would
// otherwise have it repeated in every transport error).
std::string ShownURL(std::string_view url);
// provider, baseURL and model all empty.
bool IsEmptyModel(const ModelConfig& m);
// maxRetries when present and >= 0; 0 when negative; 2 when absent.
int64_t EffectiveMaxRetries(const ModelConfig& m);
// jsonMode when present, else false.
bool EffectiveJSONMode(const ModelConfig& m);
// Ceilings of the two durations below, far beyond any real setting, so that
// callers can convert them to nanoseconds and add them to a clock reading
// without overflowing.
inline constexpr int64_t kMaxTimeoutSeconds = 1'000'000'000;
inline constexpr int64_t kMaxRetryBackoffMs = 1'000'000'000'000;
// timeoutSeconds when >= 1 (at most kMaxTimeoutSeconds), else 30 s; the
// Anthropic client uses 60 s itself when timeoutSeconds is below 1.
std::chrono::seconds EffectiveTimeout(const ModelConfig& m);
// retryBackoffMs when >= 1 (at most kMaxRetryBackoffMs), else 250 ms.
std::chrono::milliseconds EffectiveRetryBackoff(const ModelConfig& m);

}  // namespace palimbra::config
