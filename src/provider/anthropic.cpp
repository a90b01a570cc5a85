/*
 * Sends a system and a user text to a messages endpoint and turns the answer into a ModelReply or
 * a classified error. Complete runs roundTrip under the retry policy, roundTrip runs exchange and
 * may repeat it without the tool, and exchange posts the request and passes a 2xx answer to
 * readAnthropicReply. forcesTool() governs both the request body and the reading of the reply, so
 * the two must see the same value. Once an endpoint has refused the tool, that is remembered for
 * the life of the provider object.
 */
#include "provider/anthropic.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "config/model.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "provider/exchange.h"
#include "provider/presets.h"
#include "provider/reply.h"

namespace palimbra::provider {

namespace {

// One element of the reply's content list. Type says which of the other two members matters; a key
// the endpoint left out keeps its default here.
struct contentBlock {
  std::string Type;
  std::string Text;
  std::optional<json::Value> Input;  // tool_use: the tool's arguments
};

// The parts of the reply that are used, flattened: the nested usage and error objects are decoded
// straight into it. Absent keys leave zeros and empty strings, so a non-empty ErrorMessage is the
// sign that the endpoint reported an error.
struct anthropicResponse {
  std::vector<contentBlock> Content;
  std::string StopReason;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  // Cached input is counted apart from input_tokens; a prompt read from or
  // written to the cache is still prompt.
  std::optional<int64_t> CacheCreationTokens;
  std::optional<int64_t> CacheReadTokens;
  std::string ErrorMessage;
};

// Endpoints write these documents, so unknown keys are ignored; a known key
// of the wrong type still fails, as the reply cannot be trusted then.
failure::Status decodeAnthropicResponse(const json::Value& doc, anthropicResponse& out) {
  json::Decoder d(/*strict=*/false);
  // The input value is stored whatever its JSON type, with no check of its shape at this point.
  auto block = [](json::Decoder& d, const json::Value& v, contentBlock& b) {
    d.Record(v, "anthropicContent",
             {{"type", [&](json::Decoder& d, const json::Value& v) { d.String(v, b.Type); }},
              {"text", [&](json::Decoder& d, const json::Value& v) { d.String(v, b.Text); }},
              {"input", [&](json::Decoder&, const json::Value& v) { b.Input = v; }}});
  };
  auto usage = [&](json::Decoder& d, const json::Value& v) {
    d.Record(v, "anthropicUsage",
             {{"input_tokens", [&](json::Decoder& d, const json::Value& v) { d.Int(v, out.InputTokens); }},
              {"output_tokens", [&](json::Decoder& d, const json::Value& v) { d.Int(v, out.OutputTokens); }},
              {"cache_creation_input_tokens",
               [&](json::Decoder& d, const json::Value& v) { d.OptInt(v, out.CacheCreationTokens); }},
              {"cache_read_input_tokens",
               [&](json::Decoder& d, const json::Value& v) { d.OptInt(v, out.CacheReadTokens); }}});
  };
  auto error = [&](json::Decoder& d, const json::Value& v) {
    d.Record(v, "anthropicError",
             {{"message", [&](json::Decoder& d, const json::Value& v) { d.String(v, out.ErrorMessage); }}});
  };
  d.Record(doc, "anthropicResponse",
           {{"content", [&](json::Decoder& d, const json::Value& v) { d.List(v, out.Content, block); }},
            {"stop_reason", [&](json::Decoder& d, const json::Value& v) { d.String(v, out.StopReason); }},
            {"usage", usage},
            {"error", error}});
  // The handlers return nothing and leave any failure in the decoder, so this one check after the
  // walk covers the nested records too.
  if (!d.ok()) return failure::Fail(*d.error());
  return {};
}

// Token counts come from the endpoint; absurd ones must not wrap around.
int64_t addTokens(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// With forceTool set, p.Structured must not be null; forcesTool() guarantees that for the call in
// exchange. The system text is a top-level member in this dialect, not a message with a role of
// its own.
failure::Result<std::string> anthropicRequestBody(const AnthropicProvider& p, std::string_view system,
                                                  std::string_view user, bool forceTool) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("model");
  w.String(p.Model);
  w.Key("max_tokens");
  w.Int(p.MaxTokens);
  // An empty system text leaves the key out instead of sending an empty string.
  if (!system.empty()) {
    w.Key("system");
    w.String(system);
  }
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.String(user);
  w.EndObject();
  w.EndArray();
  if (forceTool) {
    // One tool whose input is the query tree, and a choice that leaves the
    // model no other way to answer.
    w.Key("tools");
    w.BeginArray();
    w.BeginObject();
    w.Key("name");
    w.String(constrain::kSchemaName);
    w.Key("description");
    w.String(constrain::kToolDescription);
    w.Key("input_schema");
    // The schema is already a JSON document and is written in place as an object, not as a quoted
    // string. On failure the half-written body is dropped.
    if (auto s = w.Write(p.Structured->Doc); !s) return failure::Fail(s.error());
    w.EndObject();
    w.EndArray();
    w.Key("tool_choice");
    w.BeginObject();
    w.Key("type");
    w.String("tool");
    w.Key("name");
    // Has to be the same name as in the tools list above, as the choice refers to the tool by it.
    w.String(constrain::kSchemaName);
    w.EndObject();
  }
  w.EndObject();
  return body;
}

// Stop reasons that mean the reply was cut before the model finished.
bool truncated(std::string_view stopReason) {
  // Any other reason, including an absent one, counts as a finished reply; a refusal is tested
  // separately by the caller.
  return stopReason == "max_tokens" || stopReason == "model_context_window_exceeded";
}

}  // namespace

// The order matters: token counts go into the event first, then a reported error, a refusal and a
// truncation are ruled out, and only then is the content read. toolInput says whether the request
// forced the tool; without it, tool_use blocks are ignored.
failure::Result<ModelReply> readAnthropicReply(const Failer& f, const HTTPResponse& resp, observe::Event& ev,
                                               bool toolInput) {
  auto fail = [&](failure::ProviderErrorKind kind, int status, std::string_view detail) {
    return failure::Fail(failure::newProviderError(f.fail(kind, status, detail)));
  };
  anthropicResponse ar;
  auto doc = json::Parse(resp.Body);
  if (!doc)
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "decode response: " + doc.error().message());
  if (auto s = decodeAnthropicResponse(*doc, ar); !s) {
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "decode response: " + s.error().message());
  }

  // With 100 input tokens, 20 written to the cache and 900 read from it, the prompt counts as
  // 1020; 50 output tokens then make a total of 1070.
  int64_t prompt =
      addTokens(addTokens(ar.InputTokens, ar.CacheCreationTokens.value_or(0)), ar.CacheReadTokens.value_or(0));
  // Filled in before the checks below, so a refused or truncated reply still reports the tokens it
  // used.
  ev.PromptTokens = prompt;
  ev.CompletionTokens = ar.OutputTokens;
  ev.TotalTokens = addTokens(prompt, ar.OutputTokens);
  // Everything the endpoint wrote may echo the credential; none of it
  // leaves unredacted, whether as the reply, in the tree read from it, or in
  // events.
  ar.StopReason = f.redact(ar.StopReason);
  ev.FinishReason = ar.StopReason;

  // An error object can arrive under a success status, so the status says nothing about the kind
  // and the message text has to decide it.
  if (!ar.ErrorMessage.empty()) {
    failure::ProviderErrorKind kind =
        looksLikeQuota(ar.ErrorMessage) ? failure::ProviderErrorKind::Quota : failure::ProviderErrorKind::BadResponse;
    return fail(kind, resp.Status, "model error: " + ar.ErrorMessage);
  }
  if (ar.StopReason == "refusal") {
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status,
                "request was refused by the model's safety classifier");
  }
  // Tested before the content is read, so that half a tree is reported as a budget problem and not
  // as malformed JSON later on.
  if (truncated(ar.StopReason)) {
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status,
                fmt::format("reply truncated by the token budget (stop_reason={}; input={}, output={}): raise "
                            "model.maxTokens in the config",
                            ar.StopReason, prompt, ar.OutputTokens));
  }

  ModelReply reply;
  // A forced tool call carries the tree as its input; it wins over any
  // text the model wrote beside it.
  auto tool = std::find_if(ar.Content.begin(), ar.Content.end(),
                           [&](const contentBlock& b) { return toolInput && b.Type == "tool_use" && b.Input; });
  if (tool != ar.Content.end()) {
    // Encoding the input back to text gives the caller the same form of reply whether the tree
    // came through the tool or as plain text.
    auto text = json::Encode(*tool->Input, false, json::Escaping::Plain);
    if (!text)
      return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "decode response: " + text.error().message());
    reply.Text = std::move(*text);
  } else {
    // Also reached when the tool was forced but no block carried its input. Text blocks are joined
    // without a separator, since a tree may be split between them; blocks of other types are
    // skipped.
    for (const contentBlock& b : ar.Content) {
      if (b.Type == "text") reply.Text += b.Text;
    }
  }
  // Joined first: a key split over two blocks is still the key.
  reply.Text = f.redact(reply.Text);
  // Runs after redact, which replaces only the literal spelling. An escaped one cannot be replaced
  // that way, so the whole reply is given up.
  if (f.echoesEscaped(reply.Text)) return fail(failure::ProviderErrorKind::BadResponse, resp.Status, kEchoedKeyDetail);
  // Covers both a reply without text blocks and one whose blocks are all empty. A tool input of {}
  // is not empty here, as it encodes to two characters.
  if (reply.Text.empty())
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "response contained no text content");
  reply.TokenUsage.PromptTokens = prompt;
  reply.TokenUsage.CompletionTokens = ar.OutputTokens;
  reply.FinishReason = ar.StopReason;
  return reply;
}

Failer AnthropicProvider::failer() const {
  return Failer{ProviderID, Model, APIKey, std::string(config::UserInfo(BaseURL))};
}

failure::Result<ModelReply> AnthropicProvider::Complete(const failure::Context& ctx, std::string_view system,
                                                        std::string_view user) {
  // The flag belongs to the provider, not to the call: the steps are reported before the first
  // attempt of the first call and not again on retries or later calls.
  if (Structured && !degradedReported_) {
    degradedReported_ = true;
    reportDegraded(ctx, Observe, ProviderID, Model, *Structured);
  }
  retryPolicy policy{MaxRetries, RetryBackoff, jitter_, sleep_};
  // The lambda holds system and user by reference, which is enough because the policy finishes its
  // attempts before Complete returns. The number it passes in ends up in the event of each
  // attempt.
  return policy.run(ctx, [&](const failure::Context& c, int64_t n) { return roundTrip(c, system, user, n); });
}

failure::Result<ModelReply> AnthropicProvider::roundTrip(const failure::Context& ctx, std::string_view system,
                                                         std::string_view user, int64_t attempt) {
  // An endpoint that refuses the tool is asked once more without it, as its
  // own exchange under the same retry number.
  for (;;) {
    // Created anew on each pass, so a refused exchange and its repeat are timed and reported as
    // separate events.
    modelCall call(ProviderID, Model, attempt);
    bool toolRefused = false;
    failure::Result<ModelReply> r = exchange(ctx, system, user, call.Ev, &toolRefused);
    call.finish(ctx, Observe, r);
    // Ends after two passes at most: once structuredRefused_ is set, forcesTool() is false and
    // exchange can no longer report a refusal. The first error is then dropped in favour of the
    // second result.
    if (r || !toolRefused) return r;
    structuredRefused_ = true;
  }
}

// Being const, it cannot record a refusal itself and reports it through toolRefused. It writes
// only true there, so the caller has to start with false.
failure::Result<ModelReply> AnthropicProvider::exchange(const failure::Context& ctx, std::string_view system,
                                                        std::string_view user, observe::Event& ev,
                                                        bool* toolRefused) const {
  Failer f = failer();
  auto fail = [&](failure::ProviderErrorKind kind, int status, std::string_view detail) {
    return failure::Fail(failure::newProviderError(f.fail(kind, status, detail)));
  };
  // The dialect has no anonymous access; asking would only earn a 401.
  if (APIKey.empty()) {
    // Status 0 marks a failure that happened before any HTTP answer existed.
    return fail(failure::ProviderErrorKind::Auth, 0, "no API key (set the env var named in the config's apiKeyEnv)");
  }
  if (hasControlByte(APIKey)) return fail(failure::ProviderErrorKind::Auth, 0, kKeyControlDetail);

  HTTPRequest req;
  // The version segment is added here, so BaseURL has to stop short of it.
  req.URL = BaseURL + "/v1/messages";
  req.Header.emplace_back("Content-Type", "application/json");
  req.Header.emplace_back("X-Api-Key", APIKey);
  req.Header.emplace_back("Anthropic-Version", Version);
  auto body = anthropicRequestBody(*this, system, user, forcesTool());
  if (!body) return fail(failure::ProviderErrorKind::InvalidRequest, 0, "marshal request: " + body.error().message());
  req.Body = std::move(*body);

  auto sent = HTTP.Post(ctx, req);
  if (!sent) return failure::Fail(transferFailure(f, ctx, sent.error()));
  const HTTPResponse& resp = *sent;
  if (resp.Status < 200 || resp.Status > 299) {
    // The forcesTool() test is what keeps roundTrip from looping on an endpoint that goes on
    // answering 400 after the tool was dropped. The status error is returned either way and stands
    // if the tool was not to blame.
    if (resp.Status == 400 && forcesTool() && refusesStructured(resp.Body)) *toolRefused = true;
    return failure::Fail(statusFailure(f, resp));
  }

  return readAnthropicReply(f, resp, ev, forcesTool());
}

std::shared_ptr<AnthropicProvider> NewAnthropicProvider(const config::ModelConfig& m,
                                                        std::shared_ptr<const constrain::Schema> schema) {
  auto p = std::make_shared<AnthropicProvider>();
  p->BaseURL = resolveEndpoint(m).BaseURL;
  // An OpenAI-compatible path would answer this dialect with 404s; a vendor
  // preset that resolved to one stands for the public messages API.
  if (p->BaseURL.empty() || p->BaseURL.find("/openai") != std::string::npos) {
    p->BaseURL = std::string(lookupPreset(kAnthropicProviderID)->BaseURL);
  }
  p->Model = m.Model.empty() ? std::string(kAnthropicDefaultModel) : m.Model;
  if (!m.APIKeyEnv.empty()) {
    // getenv gives null for an unset variable, and the key then stays empty. Construction still
    // succeeds; the AUTH failure comes with the first exchange.
    if (const char* v = std::getenv(m.APIKeyEnv.c_str())) p->APIKey = v;
  }
  p->MaxTokens = m.MaxTokens < 1 ? kAnthropicDefaultMaxTokens : m.MaxTokens;
  // A timeout below 1 counts as not set and takes this dialect's 60 seconds, without consulting
  // EffectiveTimeout.
  p->HTTP.Timeout = m.TimeoutSeconds < 1 ? std::chrono::milliseconds(kAnthropicDefaultTimeout)
                                         : std::chrono::milliseconds(config::EffectiveTimeout(m));
  p->MaxRetries = config::EffectiveMaxRetries(m);
  p->RetryBackoff = config::EffectiveRetryBackoff(m);
  // A configured provider name is kept even though this client serves it, so errors and events
  // carry the name from the configuration.
  p->ProviderID = m.Provider.empty() ? std::string(kAnthropicProviderID) : m.Provider;
  // If the caller passed no schema, Structured stays null and requests go out without a tool, even
  // with structuredOutput on.
  if (m.StructuredOutput) p->Structured = std::move(schema);
  return p;
}

}  // namespace palimbra::provider
