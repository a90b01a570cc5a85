// Internal to the provider subsystem: only its own files and its tests include it.
// Shared rules that turn a failed HTTP exchange with a model endpoint into a
// classified ProviderError. Both wire dialects use them, so a 429 or a
// missing key reads the same whichever vendor answered.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "failure/context.h"
#include "failure/error.h"
#include "failure/provider_error.h"
#include "provider/http.h"

namespace palimbra::provider {

using failure::ProviderError;
using failure::ProviderErrorKind;

// The kind for an HTTP status that is not 2xx, given the body excerpt.
ProviderErrorKind classifyStatus(int status, std::string_view excerpt);

// True when the text speaks of money or plan limits rather than momentary
// load: such failures do not clear by waiting.
bool looksLikeQuota(std::string_view text);

// The kind for an exchange that produced no usable reply: TRANSPORT when the
// request was cancelled, TIMEOUT when its deadline or the exchange's own time
// limit ran out, TRANSPORT otherwise.
ProviderErrorKind classifyTransport(const failure::Context& ctx, const failure::Error& err);

// `text` with "Bearer <key>" and then every other occurrence of the key
// replaced. Keys of 7 bytes or fewer are left alone: replacing them would
// mangle ordinary words.
std::string redactSecret(std::string_view text, std::string_view key);

// The delay a Retry-After header asks for: whole seconds or an HTTP date,
// capped at 20 seconds; 0 when absent, past or unreadable.
std::chrono::nanoseconds parseRetryAfter(const Headers& h, std::chrono::system_clock::time_point now);
std::chrono::nanoseconds parseRetryAfter(const Headers& h);
inline constexpr std::chrono::seconds kMaxRetryAfter{20};

// The first 300 bytes of an error body, with "…" when more followed.
std::string snippet(std::string_view body);

// True when a credential holds a byte that would end or split the header
// line it travels in (a line break, NUL, any other control character):
// sent as written, it would add headers of the sender's choosing.
bool hasControlByte(std::string_view key);
// The detail of the AUTH failure for such a key; it never quotes the key.
inline constexpr std::string_view kKeyControlDetail =
    "the API key in the environment variable named by model.apiKeyEnv holds a line break or another control "
    "character, so it was not sent; remove them from the variable's value";

// The error a client returns for `pe`: with a hint for the kinds that retrying
// cannot cure (AUTH, QUOTA, MODEL_NOT_FOUND), wrapping pe; pe itself otherwise.
failure::Error errModelUnreachable(const ProviderError& pe);

// The detail of the failure for a reply that spells a secret in escaped form.
inline constexpr std::string_view kEchoedKeyDetail =
    "the reply repeats the API key in escaped form, so it was discarded (is a proxy reflecting request headers?)";

// Builds a client's ProviderError values: fills its identity and redacts every
// detail with its key and the user information of its URL.
struct Failer {
  std::string Provider;
  std::string Model;
  std::string Key;
  std::string URLUserInfo;

  ProviderError fail(ProviderErrorKind kind, int status, std::string_view detail,
                     std::optional<failure::Error> cause = std::nullopt) const;
  std::string redact(std::string_view text) const;
  // The excerpt of an error body: redacted first, then cut, then rid of a
  // leading part of a secret left at the end (a key that the endpoint
  // itself echoed cut short).
  std::string excerpt(std::string_view body) const;
  // True when `text`, read with JSON string escapes decoded, holds a secret
  // that redact() cannot see in it (a reply that spells the key as
  // \u0073k-...: the tree read from it would carry the key).
  bool echoesEscaped(std::string_view text) const;
};

// The path for a reply whose status is not 2xx: excerpt, classification,
// Retry-After and hints.
failure::Error statusFailure(const Failer& f, const HTTPResponse& resp);

}  // namespace palimbra::provider
