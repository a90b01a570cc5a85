/*
 * Sends one system and one user message to a chat-completions endpoint and turns its JSON reply
 * into a ModelReply. Complete runs roundTrip under the retry policy, roundTrip repeats exchange
 * while the endpoint refuses a parameter, and exchange builds the body, posts it and hands a 2xx
 * reply to readChatReply. What a refusal taught is kept in flags on the provider, so later
 * attempts and later Complete calls start with the adjusted body. Token counts and the finish
 * reason also go into the event that roundTrip opens for each exchange.
 */
#include "provider/openai.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "config/model.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "provider/exchange.h"
#include "provider/presets.h"
#include "provider/reply.h"
#include "text/casefold.h"
#include "text/number.h"

namespace palimbra::provider {

namespace {

// Both the key written into the body and the marker exchange hands back when the schema is
// refused, so roundTrip can compare against the same constant.
constexpr std::string_view kResponseFormat = "response_format";

struct chatChoice {
  std::string Content;
  std::string FinishReason;
};

struct chatResponse {
  std::vector<chatChoice> Choices;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  // Optional so that a reported zero differs from no report: only without a report is the hidden
  // count worked out from the totals.
  std::optional<int64_t> ReasoningTokens;
  std::string ErrorMessage;
};

// Endpoints write these documents, so unknown keys are ignored; a known key
// of the wrong type still fails, as the reply cannot be trusted then.
failure::Status decodeChatResponse(const json::Value& doc, chatResponse& out) {
  // The handlers write into out while the document is walked, and errors are looked at once, at
  // the end. After a failure out may be half filled, so the caller must not read it.
  json::Decoder d(/*strict=*/false);
  auto message = [&](json::Decoder& d, const json::Value& v, chatChoice& c) {
    d.Record(v, "chatMessage", {{"content", [&](json::Decoder& d, const json::Value& v) { d.String(v, c.Content); }}});
  };
  auto choice = [&](json::Decoder& d, const json::Value& v, chatChoice& c) {
    d.Record(v, "chatChoice",
             {{"message", [&](json::Decoder& d, const json::Value& v) { message(d, v, c); }},
              {"finish_reason", [&](json::Decoder& d, const json::Value& v) { d.String(v, c.FinishReason); }}});
  };
  auto details = [&](json::Decoder& d, const json::Value& v) {
    d.Record(v, "completionTokensDetails",
             {{"reasoning_tokens", [&](json::Decoder& d, const json::Value& v) { d.OptInt(v, out.ReasoningTokens); }}});
  };
  auto usage = [&](json::Decoder& d, const json::Value& v) {
    d.Record(v, "chatUsage",
             {{"prompt_tokens", [&](json::Decoder& d, const json::Value& v) { d.Int(v, out.PromptTokens); }},
              {"completion_tokens", [&](json::Decoder& d, const json::Value& v) { d.Int(v, out.CompletionTokens); }},
              {"total_tokens", [&](json::Decoder& d, const json::Value& v) { d.Int(v, out.TotalTokens); }},
              {"completion_tokens_details", details}});
  };
  auto error = [&](json::Decoder& d, const json::Value& v) {
    d.Record(v, "chatError",
             {{"message", [&](json::Decoder& d, const json::Value& v) { d.String(v, out.ErrorMessage); }}});
  };
  d.Record(doc, "chatResponse",
           {{"choices", [&](json::Decoder& d, const json::Value& v) { d.List(v, out.Choices, choice); }},
            {"usage", usage},
            {"error", error}});
  if (!d.ok()) return failure::Fail(*d.error());
  return {};
}

// Narrows a difference of 64-bit counts that the endpoint chose freely. With a total of 0 and two
// counts at the int64 maximum, the result lies near -2^64 and is pinned to the int64 minimum
// instead of wrapping.
int64_t clampWide(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// Names the parameter a refusal blames, or returns an empty string. The name alone is not enough:
// param "max_tokens" with code "unsupported_parameter" gives "max_tokens", while the same param
// with only the message "must be positive" gives nothing, since dropping or renaming the parameter
// would hide a bad value.
std::string refusedParameter(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->IsObject()) return "";
  const json::Value* err = doc->Find("error");
  if (err == nullptr || !err->IsObject()) return "";
  const json::Value* param = err->Find("param");
  if (param == nullptr || !param->IsString()) return "";
  if (param->str() != "temperature" && param->str() != "max_tokens") return "";
  // Either field may carry the wording, in any letter case. A code that is null or a number counts
  // as silent, not as an error.
  auto says = [&](std::string_view key) {
    const json::Value* v = err->Find(key);
    if (v == nullptr || !v->IsString()) return false;
    std::string lower = text::ToLower(v->str());
    return lower.find("unsupported") != std::string::npos || lower.find("not supported") != std::string::npos;
  };
  if (!says("code") && !says("message")) return "";
  return param->str();
}

failure::Result<ModelReply> readChatReply(const Failer& f, const HTTPResponse& resp, observe::Event& ev) {
  auto fail = [&](failure::ProviderErrorKind kind, int status, std::string_view detail) {
    return failure::Fail(failure::newProviderError(f.fail(kind, status, detail)));
  };
  chatResponse cr;
  auto doc = json::Parse(resp.Body);
  if (!doc)
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "decode response: " + doc.error().message());
  if (auto s = decodeChatResponse(*doc, cr); !s) {
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "decode response: " + s.error().message());
  }

  // Filled in before the checks below, so a reply rejected for a model error, missing choices or
  // truncation still reports the tokens it used.
  ev.PromptTokens = cr.PromptTokens;
  ev.CompletionTokens = cr.CompletionTokens;
  ev.TotalTokens = cr.TotalTokens;
  // Reasoning models count their hidden tokens inside the completion count
  // and say how many there were; others leave a gap in the total.
  ev.HiddenTokens = cr.ReasoningTokens ? std::max<int64_t>(0, *cr.ReasoningTokens)
                                       : observe::HiddenTokens(cr.TotalTokens, cr.PromptTokens, cr.CompletionTokens);
  // Everything the endpoint wrote may echo the credential (a proxy that
  // reflects headers, a model told to repeat them): none of it leaves
  // unredacted, whether as the reply, in the tree read from it, or in events.
  for (chatChoice& c : cr.Choices) {
    c.Content = f.redact(c.Content);
    c.FinishReason = f.redact(c.FinishReason);
  }
  if (!cr.Choices.empty()) ev.FinishReason = cr.Choices.front().FinishReason;

  // An error object can arrive under a 2xx status. It is looked at before the choices, so the
  // endpoint's own message wins over "no choices".
  if (!cr.ErrorMessage.empty()) {
    failure::ProviderErrorKind kind =
        looksLikeQuota(cr.ErrorMessage) ? failure::ProviderErrorKind::Quota : failure::ProviderErrorKind::BadResponse;
    return fail(kind, resp.Status, "model error: " + cr.ErrorMessage);
  }
  if (cr.Choices.empty())
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, "response contained no choices");
  const chatChoice& first = cr.Choices.front();
  // Runs on text that redact has already been through, and a hit rejects the whole reply rather
  // than editing it. Only the first choice is checked because only that one is returned.
  if (f.echoesEscaped(first.Content))
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status, kEchoedKeyDetail);
  // A reply cut off by the budget is a failure even when it holds text. Without a reported
  // reasoning count the gap is shown: total 1500, prompt 300 and completion 200 give 1000 hidden
  // tokens. The subtraction is done in 128 bits because the counts are unchecked.
  if (first.FinishReason == "length") {
    int64_t hidden = cr.ReasoningTokens
                         ? *cr.ReasoningTokens
                         : clampWide(static_cast<__int128>(cr.TotalTokens) - cr.PromptTokens - cr.CompletionTokens);
    return fail(failure::ProviderErrorKind::BadResponse, resp.Status,
                fmt::format("reply truncated by the token budget (finish_reason=length; prompt={}, completion={}, "
                            "hidden reasoning={}, total={}): raise model.maxTokens in the config",
                            cr.PromptTokens, cr.CompletionTokens, hidden, cr.TotalTokens));
  }

  ModelReply reply;
  reply.Text = first.Content;
  reply.TokenUsage.PromptTokens = cr.PromptTokens;
  reply.TokenUsage.CompletionTokens = cr.CompletionTokens;
  reply.TokenUsage.HiddenTokens = ev.HiddenTokens;
  reply.FinishReason = first.FinishReason;
  return reply;
}

Failer OpenAIProvider::failer() const {
  return Failer{ProviderID, Model, APIKey, std::string(config::UserInfo(BaseURL))};
}

failure::Result<ModelReply> OpenAIProvider::Complete(const failure::Context& ctx, std::string_view system,
                                                     std::string_view user) {
  // The flag is set on the first call that has a schema, so the report is made at most once per
  // provider, not once per request.
  if (Structured && !degradedReported_) {
    degradedReported_ = true;
    reportDegraded(ctx, Observe, ProviderID, Model, *Structured);
  }
  retryPolicy policy{MaxRetries, RetryBackoff, jitter_, sleep_};
  return policy.run(ctx, [&](const failure::Context& c, int64_t n) { return roundTrip(c, system, user, n); });
}

// The loop ends because exchange names a parameter only if the body just sent carried it, and the
// flags are only ever set, never cleared. Three parameters can be refused, so one attempt makes at
// most four exchanges. The retry policy sees only the last result, so these resends do not use up
// its retries.
failure::Result<ModelReply> OpenAIProvider::roundTrip(const failure::Context& ctx, std::string_view system,
                                                      std::string_view user, int64_t attempt) {
  // Some models refuse parameters that others require; each refused one is
  // dropped or renamed and the attempt resent, at most once per parameter.
  // Every exchange reports its own event under the same retry number.
  for (;;) {
    modelCall call(ProviderID, Model, attempt);
    // Fresh for each pass: a name left from the previous exchange would make an unrelated failure
    // look like another refusal.
    std::string refused;
    failure::Result<ModelReply> r = exchange(ctx, system, user, call.Ev, &refused);
    call.finish(ctx, Observe, r);
    if (r || refused.empty()) return r;
    if (refused == "temperature") omitTemperature_ = true;
    if (refused == "max_tokens") maxCompletionTokens_ = true;
    if (refused == kResponseFormat) structuredRefused_ = true;
  }
}

failure::Result<ModelReply> OpenAIProvider::exchange(const failure::Context& ctx, std::string_view system,
                                                     std::string_view user, observe::Event& ev,
                                                     std::string* refusedParam) {
  if (BaseURL.empty()) return failure::Fail(noEndpointError(ProviderID));
  Failer f = failer();
  auto fail = [&](failure::ProviderErrorKind kind, int status, std::string_view detail,
                  std::optional<failure::Error> cause = std::nullopt) {
    return failure::Fail(failure::newProviderError(f.fail(kind, status, detail, std::move(cause))));
  };
  // Post would turn down such a header as well, but checking here gives the failure the Auth kind
  // and happens before a body is built.
  if (hasControlByte(APIKey)) return fail(failure::ProviderErrorKind::Auth, 0, kKeyControlDetail);

  std::string body;
  {
    json::Writer w(body);
    w.BeginObject();
    w.Key("model");
    w.String(Model);
    w.Key("messages");
    w.BeginArray();
    for (auto [role, content] : {std::pair<std::string_view, std::string_view>{"system", system}, {"user", user}}) {
      w.BeginObject();
      w.Key("role");
      w.String(role);
      w.Key("content");
      w.String(content);
      w.EndObject();
    }
    w.EndArray();
    if (!omitTemperature_) {
      w.Key("temperature");
      // JSON has no spelling for NaN or infinity, so such a temperature ends the call here with
      // nothing sent.
      if (auto s = w.Number(Temperature); !s) {
        std::string why = fmt::format("json: unsupported value: {}", text::FormatG(Temperature));
        return fail(failure::ProviderErrorKind::InvalidRequest, 0, "marshal request: " + why, failure::Error(why));
      }
    }
    // Zero means no limit is sent. A limit of 4096 goes out as max_tokens, and once that name was
    // refused, as max_completion_tokens with the same value.
    if (MaxTokens != 0) {
      w.Key(maxCompletionTokens_ ? "max_completion_tokens" : "max_tokens");
      w.Int(MaxTokens);
    }
    // The schema takes precedence over plain JSON mode. After the endpoint refused it, the next
    // body falls back to json_object if JSONMode is set, and otherwise carries no response_format.
    if (Structured && !structuredRefused_) {
      w.Key(kResponseFormat);
      w.BeginObject();
      w.Key("type");
      w.String("json_schema");
      w.Key("json_schema");
      w.BeginObject();
      w.Key("name");
      w.String(constrain::kSchemaName);
      w.Key("strict");
      w.Bool(true);
      w.Key("schema");
      if (auto s = w.Write(Structured->Doc); !s) {
        return fail(failure::ProviderErrorKind::InvalidRequest, 0, "marshal request: " + s.error().message(),
                    s.error());
      }
      w.EndObject();
      w.EndObject();
    } else if (JSONMode) {
      w.Key(kResponseFormat);
      w.BeginObject();
      w.Key("type");
      w.String("json_object");
      w.EndObject();
    }
    w.EndObject();
  }

  HTTPRequest req;
  req.URL = BaseURL + "/chat/completions";
  req.Header.emplace_back("Content-Type", "application/json");
  // Without a key the header is left out altogether, so an endpoint that asks for no
  // authentication can be used.
  if (!APIKey.empty()) req.Header.emplace_back("Authorization", "Bearer " + APIKey);
  req.Body = std::move(body);

  auto sent = HTTP.Post(ctx, req);
  if (!sent) return failure::Fail(transferFailure(f, ctx, sent.error()));
  const HTTPResponse& resp = *sent;

  // Post does not follow redirects, so a 3xx reply ends up here as a failure too.
  if (resp.Status < 200 || resp.Status > 299) {
    if (resp.Status == 400) {
      std::string p = refusedParameter(resp.Body);
      // A refusal counts only if this body held the parameter under that name. Otherwise the
      // resend would be identical and roundTrip would never stop: a complaint about max_tokens
      // after the rename is therefore returned as an ordinary failure.
      bool sentIt =
          (p == "temperature" && !omitTemperature_) || (p == "max_tokens" && MaxTokens != 0 && !maxCompletionTokens_);
      if (sentIt) {
        *refusedParam = p;
      } else if (Structured && !structuredRefused_ && refusesStructured(resp.Body)) {
        *refusedParam = kResponseFormat;
      }
    }
    // Returned for a refused parameter as well. roundTrip records it in that exchange's event and
    // then drops it in favour of the resend.
    return failure::Fail(statusFailure(f, resp));
  }

  return readChatReply(f, resp, ev);
}

std::shared_ptr<OpenAIProvider> NewOpenAIProvider(const config::ModelConfig& m,
                                                  std::shared_ptr<const constrain::Schema> schema) {
  auto p = std::make_shared<OpenAIProvider>();
  p->BaseURL = resolveEndpoint(m).BaseURL;
  p->Model = m.Model;
  // The key is read from the environment once, here, so a later change of the variable does not
  // reach this provider. An unset variable leaves the key empty.
  if (!m.APIKeyEnv.empty()) {
    if (const char* v = std::getenv(m.APIKeyEnv.c_str())) p->APIKey = v;
  }
  p->Temperature = m.Temperature;
  p->MaxTokens = m.MaxTokens;
  p->JSONMode = config::EffectiveJSONMode(m);
  p->HTTP.Timeout = config::EffectiveTimeout(m);
  p->MaxRetries = config::EffectiveMaxRetries(m);
  p->RetryBackoff = config::EffectiveRetryBackoff(m);
  p->ProviderID = m.Provider;
  // Constrained output needs both the setting and a schema; without the setting the schema passed
  // in is ignored.
  if (m.StructuredOutput) p->Structured = std::move(schema);
  return p;
}

}  // namespace palimbra::provider
