// The one HTTP exchange the model clients need: a POST with a JSON body,
// bounded by a time limit and by the request's deadline and cancellation,
// returning the whole reply. The transfer library is loaded on first use, so
// operations that never call a model never map it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure/context.h"
#include "failure/error.h"

namespace palimbra::provider {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name matched without regard to ASCII
// case; empty when absent.
std::string_view HeaderValue(const Headers& h, std::string_view name);

struct HTTPRequest {
  std::string URL;
  Headers Header;
  std::string Body;
};

struct HTTPResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
};

// Where an exchange failed. Build: the request could not be formed (bad URL,
// no transfer library), nothing was sent. Send: no reply status arrived.
// Read: a status arrived but the body did not.
enum class HTTPStage { Build, Send, Read };

struct HTTPFailure {
  HTTPStage Stage = HTTPStage::Send;
  int Status = 0;         // the reply's status when one arrived
  bool TooLarge = false;  // the body passed MaxBody and was abandoned
  failure::Error Err;
};

// The exchange's own time limit ran out (the request's deadline had not).
inline const failure::Identity ErrExchangeTimeout{"exchange time limit exceeded"};

// A body this large is no chat reply; reading on would only exhaust memory.
inline constexpr size_t kMaxReplyBody = 16 << 20;

class HTTPClient {
 public:
  // Time limit of one whole exchange; the request's remaining deadline
  // shortens it further.
  std::chrono::milliseconds Timeout{30000};
  size_t MaxBody = kMaxReplyBody;

  std::expected<HTTPResponse, HTTPFailure> Post(const failure::Context& ctx, const HTTPRequest& req) const;
};

// True once the transfer library has been mapped into this process.
bool TransferLibraryLoaded();

// Keeps up to `handles` finished transfer handles, with their open
// connections, TLS sessions and name lookups, for the next exchanges of this
// process instead of closing them after each one. For a long-lived process
// that answers requests on at most `handles` threads at once: every
// connection to one endpoint then belongs to one of those handles, so no
// more than `handles` are ever open to it. 0 (the start) closes each
// exchange's connection with it, as a one-request process wants.
void KeepConnections(size_t handles);

}  // namespace palimbra::provider
