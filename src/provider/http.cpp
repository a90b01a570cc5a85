// libcurl is reached through dlopen rather than linked: linking it would map
// it and its TLS stack into every process, and most requests (generate,
// validate, version) never talk to a model. The few entry points and option
// numbers used here are part of libcurl's stable ABI (soname 4).

#include "provider/http.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/model.h"
#include "text/quote.h"

namespace palimbra::provider {

namespace {

using CURL = void;
struct curl_slist;
using curl_off_t = long long;

constexpr int kCurlOK = 0;
constexpr int kCurlUnsupportedProtocol = 1;
constexpr int kCurlURLMalformat = 3;
constexpr int kCurlOperationTimedOut = 28;
constexpr int kCurlAbortedByCallback = 42;

constexpr int kOptWriteData = 10001;
constexpr int kOptURL = 10002;
constexpr int kOptErrorBuffer = 10010;
constexpr int kOptWriteFunction = 20011;
constexpr int kOptPostFields = 10015;
constexpr int kOptHTTPHeader = 10023;
constexpr int kOptHeaderData = 10029;
constexpr int kOptNoProgress = 43;
constexpr int kOptPost = 47;
constexpr int kOptXferInfoData = 10057;
constexpr int kOptSSLVerifyPeer = 64;
constexpr int kOptHeaderFunction = 20079;
constexpr int kOptSSLVerifyHost = 81;
constexpr int kOptNoSignal = 99;
constexpr int kOptPostFieldSizeLarge = 30120;
constexpr int kOptTimeoutMs = 155;
constexpr int kOptNoProxy = 10177;
constexpr int kOptProtocols = 181;
constexpr int kOptRedirProtocols = 182;
constexpr int kOptXferInfoFunction = 20219;
constexpr long kProtoHTTP = 1;
constexpr long kProtoHTTPS = 2;
constexpr long kGlobalDefault = 3;
constexpr size_t kErrorSize = 256;

struct CurlAPI {
  int (*global_init)(long);
  CURL* (*easy_init)();
  int (*easy_setopt)(CURL*, int, ...);
  int (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(int);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

std::atomic<bool> gLoaded{false};

// Loads the library once; the error text when it cannot be used.
const CurlAPI* loadCurl(std::string& why) {
  static CurlAPI api{};
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = dlerror();
      failure = e ? e : "libcurl.so.4 could not be loaded";
      return;
    }
    gLoaded = true;
    auto sym = [&](const char* name) -> void* {
      void* p = dlsym(h, name);
      if (p == nullptr && failure.empty()) failure = fmt::format("libcurl.so.4 lacks {}", name);
      return p;
    };
    api.global_init = reinterpret_cast<int (*)(long)>(sym("curl_global_init"));
    api.easy_init = reinterpret_cast<CURL* (*)()>(sym("curl_easy_init"));
    api.easy_setopt = reinterpret_cast<int (*)(CURL*, int, ...)>(sym("curl_easy_setopt"));
    api.easy_perform = reinterpret_cast<int (*)(CURL*)>(sym("curl_easy_perform"));
    api.easy_cleanup = reinterpret_cast<void (*)(CURL*)>(sym("curl_easy_cleanup"));
    api.easy_reset = reinterpret_cast<void (*)(CURL*)>(sym("curl_easy_reset"));
    api.easy_strerror = reinterpret_cast<const char* (*)(int)>(sym("curl_easy_strerror"));
    api.slist_append = reinterpret_cast<curl_slist* (*)(curl_slist*, const char*)>(sym("curl_slist_append"));
    api.slist_free_all = reinterpret_cast<void (*)(curl_slist*)>(sym("curl_slist_free_all"));
    if (failure.empty() && api.global_init(kGlobalDefault) != kCurlOK) failure = "libcurl initialisation failed";
  });
  if (!failure.empty()) {
    why = failure;
    return nullptr;
  }
  return &api;
}

// Finished handles kept for reuse (KeepConnections). A handle serves one
// exchange at a time; its connection cache is its own, which is the use the
// transfer library supports from many threads (a connection cache shared
// between handles is not safe across threads in the versions we load).
struct HandlePool {
  std::mutex mu;
  size_t keep = 0;
  std::vector<CURL*> idle;
};

HandlePool& handlePool() {
  // Never destroyed: a worker may hand a handle back while the process exits.
  static HandlePool* pool = new HandlePool;
  return *pool;
}

CURL* takeHandle(const CurlAPI* api) {
  HandlePool& p = handlePool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      CURL* h = p.idle.back();
      p.idle.pop_back();
      return h;
    }
  }
  return api->easy_init();
}

void giveBack(const CurlAPI* api, CURL* h) {
  HandlePool& p = handlePool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.idle.size() < p.keep) {
      // Forgets the options, which point into the finished exchange's
      // frame; the connections, TLS sessions and name lookups stay.
      api->easy_reset(h);
      p.idle.push_back(h);
      return;
    }
  }
  api->easy_cleanup(h);
}

bool asciiIEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

std::string_view trimHeader(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State shared with the transfer callbacks.
struct Transfer {
  const failure::Context* ctx = nullptr;
  HTTPResponse resp;
  size_t maxBody = 0;
  bool tooLarge = false;
  bool canceled = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->resp.Body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // anything short of len aborts the transfer
  }
  t->resp.Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's headers are dropped.
    t->resp.Header.clear();
    t->resp.Status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return len;
        code = code * 10 + (line[i] - '0');
      }
      t->resp.Status = code;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.Header.emplace_back(std::string(trimHeader(line.substr(0, colon))),
                              std::string(trimHeader(line.substr(colon + 1))));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Canceled()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

// The proxy exclusions: the environment's own, plus the loopback names, so a
// local model server is never reached through a proxy configured for the
// outside world.
std::string noProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') env = std::getenv("no_proxy");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

bool hasHTTPScheme(std::string_view url, std::string& scheme) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = std::string(url.substr(0, sep));
  return asciiIEqual(scheme, "http") || asciiIEqual(scheme, "https");
}

}  // namespace

std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (asciiIEqual(k, name)) return v;
  }
  return {};
}

bool TransferLibraryLoaded() { return gLoaded.load(); }

void KeepConnections(size_t handles) {
  std::vector<CURL*> drop;
  {
    HandlePool& p = handlePool();
    std::lock_guard<std::mutex> lock(p.mu);
    p.keep = handles;
    while (p.idle.size() > handles) {
      drop.push_back(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (drop.empty()) return;
  std::string why;
  if (const CurlAPI* api = loadCurl(why)) {
    for (CURL* h : drop) api->easy_cleanup(h);
  }
}

std::expected<HTTPResponse, HTTPFailure> HTTPClient::Post(const failure::Context& ctx, const HTTPRequest& req) const {
  // Messages name the URL without its user information or query string.
  std::string shown = config::ShownURL(req.URL);
  auto failAt = [&](HTTPStage stage, int status, failure::Error err) {
    return std::unexpected(HTTPFailure{stage, status, false, std::move(err)});
  };

  std::string scheme;
  if (!hasHTTPScheme(req.URL, scheme)) {
    if (scheme.empty()) {
      return failAt(HTTPStage::Build, 0, failure::Errorf("parse {}: missing protocol scheme", text::Quote(shown)));
    }
    return failAt(HTTPStage::Build, 0, failure::Errorf("unsupported protocol scheme {}", text::Quote(scheme)));
  }
  if (req.URL.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos) {
    return failAt(HTTPStage::Build, 0, failure::Errorf("parse {}: invalid character in URL", text::Quote(shown)));
  }

  // A line break in a header would end it and start another of the value's
  // choosing. The value is not quoted: it is usually a credential.
  for (const auto& [k, v] : req.Header) {
    auto bad = [](std::string_view s) {
      return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
    };
    if (bad(k) || bad(v)) {
      return failAt(HTTPStage::Build, 0,
                    failure::Errorf("request header {} holds a control character", text::Quote(k)));
    }
  }

  std::string why;
  const CurlAPI* api = loadCurl(why);
  if (api == nullptr) {
    return failAt(HTTPStage::Build, 0, failure::Errorf("HTTP client unavailable: {}", why));
  }
  std::string post = fmt::format("Post {}", text::Quote(shown));
  if (auto done = ctx.Err()) {
    return failAt(HTTPStage::Send, 0, failure::Wrap(fmt::format("{}: {}", post, done->message()), *done));
  }

  // The exchange gets whichever is shorter: its own limit or what is left of
  // the request's deadline. Which one applied decides how a time-out reads.
  // Rounded up: a limit that ends a hair before the deadline would leave the
  // caller with a live context after a deadline failure (a fallback chain
  // would then start its next entry with nothing left).
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
  bool deadlineBound = ctx.HasDeadline() && remaining < Timeout;
  long limitMs = static_cast<long>(std::max<int64_t>(1, (deadlineBound ? remaining : Timeout).count()));

  CURL* h = takeHandle(api);
  if (h == nullptr)
    return failAt(HTTPStage::Build, 0, failure::Error("HTTP client unavailable: curl_easy_init failed"));
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.Header) hdrs = api->slist_append(hdrs, fmt::format("{}: {}", k, v).c_str());
  // No "100-continue" round trip: the body is small and some servers stall on it.
  hdrs = api->slist_append(hdrs, "Expect:");

  Transfer t;
  t.ctx = &ctx;
  t.maxBody = MaxBody;
  char errbuf[kErrorSize] = {0};
  std::string noProxy = noProxyList();
  api->easy_setopt(h, kOptURL, req.URL.c_str());
  api->easy_setopt(h, kOptProtocols, kProtoHTTP | kProtoHTTPS);
  api->easy_setopt(h, kOptRedirProtocols, kProtoHTTP | kProtoHTTPS);
  api->easy_setopt(h, kOptNoSignal, 1L);
  api->easy_setopt(h, kOptNoProxy, noProxy.c_str());
  api->easy_setopt(h, kOptSSLVerifyPeer, 1L);
  api->easy_setopt(h, kOptSSLVerifyHost, 2L);
  api->easy_setopt(h, kOptPost, 1L);
  api->easy_setopt(h, kOptPostFields, req.Body.data());
  api->easy_setopt(h, kOptPostFieldSizeLarge, static_cast<curl_off_t>(req.Body.size()));
  api->easy_setopt(h, kOptHTTPHeader, hdrs);
  api->easy_setopt(h, kOptTimeoutMs, limitMs);
  api->easy_setopt(h, kOptErrorBuffer, errbuf);
  api->easy_setopt(h, kOptWriteFunction, &onBody);
  api->easy_setopt(h, kOptWriteData, &t);
  api->easy_setopt(h, kOptHeaderFunction, &onHeader);
  api->easy_setopt(h, kOptHeaderData, &t);
  api->easy_setopt(h, kOptXferInfoFunction, &onProgress);
  api->easy_setopt(h, kOptXferInfoData, &t);
  api->easy_setopt(h, kOptNoProgress, 0L);
  int rc = api->easy_perform(h);
  giveBack(api, h);
  api->slist_free_all(hdrs);

  if (rc == kCurlOK) return std::move(t.resp);

  HTTPStage stage = t.resp.Status > 0 ? HTTPStage::Read : HTTPStage::Send;
  int status = t.resp.Status;
  if (t.tooLarge) {
    HTTPFailure f{HTTPStage::Read, status, true,
                  failure::Errorf("reply body exceeds the limit of {} bytes and was abandoned", MaxBody)};
    return std::unexpected(std::move(f));
  }
  if (t.canceled || (rc == kCurlAbortedByCallback && ctx.Canceled())) {
    failure::Error c(failure::ErrCanceled);
    return failAt(stage, status, failure::Wrap(fmt::format("{}: {}", post, c.message()), c));
  }
  if (rc == kCurlOperationTimedOut) {
    if (deadlineBound || ctx.Expired()) {
      failure::Error d = failure::Context::DeadlineError();
      return failAt(stage, status, failure::Wrap(fmt::format("{}: {}", post, d.message()), d));
    }
    return failAt(stage, status,
                  failure::Errorf("{}: no complete reply within the exchange limit of {} ms", post, limitMs)
                      .WithIdentity(ErrExchangeTimeout));
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api->easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (rc == kCurlUnsupportedProtocol || rc == kCurlURLMalformat) {
    return failAt(HTTPStage::Build, 0, failure::Errorf("parse {}: {}", text::Quote(shown), text));
  }
  return failAt(stage, status, failure::Errorf("{}: {}", post, text));
}

}  // namespace palimbra::provider
