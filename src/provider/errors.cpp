/*
 * Sorts failed exchanges into error kinds and keeps secrets out of the text that describes them.
 * For a bad HTTP status, statusFailure classifies the raw body, takes a redacted excerpt, reads
 * the requested wait and adds a hint for the operator. Failer carries the secrets of one endpoint
 * and applies them to details, excerpts and replies. The lower-level helpers work on plain strings
 * and headers and keep no state.
 */
#include "provider/errors.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "text/casefold.h"
#include "text/time.h"

namespace palimbra::provider {

// Named statuses are decided first, then ranges: 503 is Unavailable, 302 is BadResponse and 422 is
// InvalidRequest. The excerpt matters only for 403 and 429.
ProviderErrorKind classifyStatus(int status, std::string_view excerpt) {
  switch (status) {
    case 401:
      return failure::ProviderErrorKind::Auth;
    case 402:
      return failure::ProviderErrorKind::Quota;
    case 403:
      return looksLikeQuota(excerpt) ? failure::ProviderErrorKind::Quota : failure::ProviderErrorKind::Auth;
    case 404:
      return failure::ProviderErrorKind::ModelNotFound;
    case 408:
      return failure::ProviderErrorKind::Timeout;
    case 429:
      // Both cases arrive as 429, but a spent quota does not clear by waiting as a rate limit
      // does.
      return looksLikeQuota(excerpt) ? failure::ProviderErrorKind::Quota : failure::ProviderErrorKind::RateLimit;
    default:
      break;
  }
  if (status >= 500) return failure::ProviderErrorKind::Unavailable;
  if (status < 400) return failure::ProviderErrorKind::BadResponse;
  return failure::ProviderErrorKind::InvalidRequest;
}

// Matches substrings whatever their case, so "Credits exhausted" matches through "credit".
bool looksLikeQuota(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kPhrases = {
      "quota",        "insufficient", "credit",     "billing", "payment", "exceeded your current",
      "out of funds", "free tier",    "plan limit",
  };
  std::string lower = text::ToLower(text);
  for (std::string_view p : kPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Cancellation is tested before expiry: a context that is both cancelled and past its deadline
// counts as Transport, not Timeout.
ProviderErrorKind classifyTransport(const failure::Context& ctx, const failure::Error& err) {
  if (ctx.Canceled()) return failure::ProviderErrorKind::Transport;
  if (ctx.Expired()) return failure::ProviderErrorKind::Timeout;
  if (err.Is(failure::ErrDeadlineExceeded) || err.Is(ErrExchangeTimeout)) return failure::ProviderErrorKind::Timeout;
  return failure::ProviderErrorKind::Transport;
}

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text would match at every position, and the loop would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the searched text is not
    // replaced again.
    pos += to.size();
  }
}

}  // namespace

std::string redactSecret(std::string_view text, std::string_view key) {
  std::string out(text);
  // Keys of up to seven bytes are not searched for, since so short a string could also occur in
  // ordinary words.
  if (out.empty() || key.size() <= 7) return out;
  replaceAll(out, "Bearer " + std::string(key), "Bearer [REDACTED]");
  replaceAll(out, key, "[REDACTED]");
  return out;
}

// Zero means no usable wait: a missing header, an unreadable value, or a time that is not in the
// future. Any other result is capped at kMaxRetryAfter.
std::chrono::nanoseconds parseRetryAfter(const Headers& h, std::chrono::system_clock::time_point now) {
  std::string_view v = HeaderValue(h, "Retry-After");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return {};
  // Whole seconds, with an optional sign as integer texts commonly carry.
  std::string_view num = v;
  bool plus = num.front() == '+';
  if (plus) num.remove_prefix(1);
  int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), secs);
  // from_chars takes a minus but no plus, hence the plus is removed by hand and "+-5" is rejected
  // here. The whole text must be consumed, so "5x" is not a number and is tried as a date instead.
  bool whole = !num.empty() && !(plus && num.front() == '-') && ptr == num.data() + num.size();
  if (whole && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
    // A number too large to hold is still a (huge) wait one way or the other.
    if (ec == std::errc::result_out_of_range) secs = num.front() == '-' ? -1 : INT64_MAX;
    if (secs <= 0) return {};
    if (secs > kMaxRetryAfter.count()) return kMaxRetryAfter;
    return std::chrono::seconds(secs);
  }
  // The date form gives the distance from now: a date 30 seconds ahead yields 30 seconds.
  if (auto when = text::ParseHTTPDate(v)) {
    text::Instant n = now;
    auto left = *when - n;
    if (left <= text::WideNanoseconds::zero()) return {};
    // The cap is applied in the wide type, before the count is narrowed to 64 bits, so a date far
    // in the future cannot overflow.
    if (left > text::WideNanoseconds(kMaxRetryAfter)) return kMaxRetryAfter;
    return std::chrono::nanoseconds(static_cast<int64_t>(left.count()));
  }
  return {};
}

std::chrono::nanoseconds parseRetryAfter(const Headers& h) {
  return parseRetryAfter(h, std::chrono::system_clock::now());
}

std::string snippet(std::string_view body) {
  // The limit counts bytes: 300 are returned unchanged, while 301 become the first 300 and an
  // ellipsis.
  if (body.size() <= 300) return std::string(body);
  return std::string(body.substr(0, 300)) + "\u2026";
}

bool hasControlByte(std::string_view key) {
  // Read as unsigned char so that bytes from 0x80 up do not turn negative and pass for control
  // bytes.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

failure::Error errModelUnreachable(const ProviderError& pe) {
  failure::Error base = failure::newProviderError(pe);
  std::string_view hint;
  if (pe.Kind == failure::ProviderErrorKind::Auth) {
    hint =
        "check that the environment variable named by model.apiKeyEnv is exported in THIS process and holds a key "
        "valid for this endpoint";
  } else if (pe.Kind == failure::ProviderErrorKind::Quota) {
    hint =
        "this account is out of credit or past a billing cap; waiting will not clear it \u2014 switch models or "
        "add a `models` fallback entry";
  } else if (pe.Kind == failure::ProviderErrorKind::ModelNotFound) {
    hint = "the endpoint does not serve this model id; check model.model for a typo or a retired model";
  } else {
    // Other kinds get no hint and keep their message as it is.
    return base;
  }
  return failure::Wrap(base.message() + ": " + std::string(hint), base);
}

// The password is what follows the first colon, so "user:pa:ss" gives "pa:ss". It is subject to
// the same minimum length as the key.
std::string Failer::redact(std::string_view text) const {
  std::string out = redactSecret(text, Key);
  // A URL's password is as secret as the key; the user name alone is not.
  std::string_view info = URLUserInfo;
  size_t colon = info.find(':');
  if (colon != std::string_view::npos) out = redactSecret(out, info.substr(colon + 1));
  return out;
}

namespace {

// Shorter fragments are too common in ordinary text to tell apart from a
// secret's first bytes.
constexpr size_t kMinSecretFragment = 4;

// `text` with a trailing first part of `secret` replaced.
void redactTrailingFragment(std::string& text, std::string_view secret) {
  if (secret.size() <= 7) return;
  // The longest match is tried first so that no part of the fragment stays behind. With secret
  // "abcdefghij" and a text ending in "abcdef", the match comes at n = 6. A text shorter than the
  // minimum never enters the loop.
  for (size_t n = std::min(text.size(), secret.size() - 1); n >= kMinSecretFragment; --n) {
    if (std::string_view(text).substr(text.size() - n) == secret.substr(0, n)) {
      text.replace(text.size() - n, n, "[REDACTED]");
      return;
    }
  }
}

}  // namespace

namespace {

// Returns -1 for anything but a hex digit, which tells a bad digit apart from the value 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte holds the top bits and each further byte six more: 0x2026 becomes E2 80 A6.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `text` with every JSON string escape decoded, wherever it stands; other
// bytes are kept. Escapes may nest (a reply holding JSON inside JSON), so
// the caller repeats it while it changes something.
std::string unescapeAll(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char e = text[i + 1];
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    // The two tables are matched by index: "n" is at 5 in kFrom, and a line feed is at 5 in kTo.
    if (size_t k = kFrom.find(e); k != std::string_view::npos) {
      out += kTo[k];
      ++i;
      continue;
    }
    // The bound ensures that all four digits exist. Skipping 5 here and 1 in the loop header
    // passes the six characters of the escape.
    if (e == 'u' && i + 5 < text.size()) {
      uint32_t cp = 0;
      bool ok = true;
      for (size_t j = i + 2; j < i + 6; ++j) {
        int h = hexDigit(text[j]);
        if (h < 0) ok = false;
        cp = cp * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
      }
      if (ok) {
        appendUTF8(out, cp);
        i += 5;
        continue;
      }
    }
    // An unknown or malformed escape keeps its backslash; the next character is then handled on
    // its own.
    out += text[i];
  }
  return out;
}

}  // namespace

bool Failer::echoesEscaped(std::string_view text) const {
  std::string_view info = URLUserInfo;
  size_t colon = info.find(':');
  std::string_view password = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  std::string cur(text);
  // Each round undoes one level of escaping; a handful covers any reply a
  // model or proxy writes, and the bound keeps hostile input cheap.
  for (int round = 0; round < 4 && cur.find('\\') != std::string::npos; ++round) {
    std::string next = unescapeAll(cur);
    // Backslashes that decode to nothing remain in the text, so an unchanged round ends the loop
    // early.
    if (next == cur) break;
    cur = std::move(next);
    if (Key.size() > 7 && cur.find(Key) != std::string::npos) return true;
    if (password.size() > 7 && cur.find(password) != std::string::npos) return true;
  }
  return false;
}

// The order matters: whole secrets are replaced before the cut, which could otherwise split one.
// Then the tail is searched for the start of a secret, as when the body itself ends inside one.
// The ellipsis comes last because it would hide that tail.
std::string Failer::excerpt(std::string_view body) const {
  std::string clean = redact(body);
  bool cut = clean.size() > 300;
  if (cut) clean.resize(300);
  redactTrailingFragment(clean, Key);
  std::string_view info = URLUserInfo;
  if (size_t colon = info.find(':'); colon != std::string_view::npos) {
    redactTrailingFragment(clean, info.substr(colon + 1));
  }
  if (cut) clean += "\u2026";
  return clean;
}

// The detail is redacted here, so callers can pass text taken straight from an endpoint.
ProviderError Failer::fail(ProviderErrorKind kind, int status, std::string_view detail,
                           std::optional<failure::Error> cause) const {
  ProviderError pe;
  pe.Kind = kind;
  pe.Status = status;
  pe.Provider = Provider;
  pe.Model = Model;
  pe.Detail = redact(detail);
  pe.Err = std::move(cause);
  return pe;
}

failure::Error statusFailure(const Failer& f, const HTTPResponse& resp) {
  // The kind is read from the body as sent: reading it from the redacted
  // text would let the length of the key move the cut and so decide whether
  // a 429 is retried.
  ProviderErrorKind kind = classifyStatus(resp.Status, snippet(resp.Body));
  std::string excerpt = f.excerpt(resp.Body);
  ProviderError pe = f.fail(kind, resp.Status, excerpt);
  // The wait must be set before the next line, which builds the error from pe.
  pe.RetryAfter = parseRetryAfter(resp.Header);
  return errModelUnreachable(pe);
}

}  // namespace palimbra::provider
