// The door checks of the two wire dialects, as gates for FakeModelServer,
// and builders of their reply bodies. A client that speaks the wrong dialect
// to an endpoint, or forgets its credentials, is turned away the way the
// real services would do it, so chain tests cannot pass by accident.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_model_server.h"

namespace palimbra::testsupport {

inline std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The messages dialect's error envelope.
inline std::string MessagesError(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"type":"error","error":{{"type":{},"message":{}}}}})", jsonText(type), jsonText(message));
}

// Requests must reach /v1/messages with the key and a version header.
inline FakeModelServer::Gate MessagesDialect(std::string key) {
  return [key = std::move(key)](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.Path != "/v1/messages") return ScriptedReply{404, MessagesError("not_found_error", "Not Found")};
    const std::string* k = r.Header("x-api-key");
    if (k == nullptr || *k != key) {
      return ScriptedReply{401, MessagesError("authentication_error", "invalid x-api-key")};
    }
    if (!r.HasHeader("anthropic-version")) {
      return ScriptedReply{400, MessagesError("invalid_request_error", "anthropic-version: header is required")};
    }
    return std::nullopt;
  };
}

struct Block {
  std::string Type;
  std::string Text;
};

inline std::string MessagesReply(const std::vector<Block>& blocks, std::string_view stop = "end_turn", int input = 10,
                                 int output = 5, std::string_view extraUsage = "") {
  std::string content;
  for (const Block& b : blocks) {
    if (!content.empty()) content += ",";
    if (b.Type == "text") {
      content += fmt::format(R"({{"type":"text","text":{}}})", jsonText(b.Text));
    } else {
      content += fmt::format(R"({{"type":{},"id":"x1","name":"lookup","input":{{}}}})", jsonText(b.Type));
    }
  }
  return fmt::format(
      R"({{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{}],"stop_reason":{},)"
      R"("stop_sequence":null,"usage":{{"input_tokens":{},"output_tokens":{}{}}}}})",
      content, jsonText(stop), input, output, extraUsage);
}
inline std::string MessagesReply(std::string_view text) { return MessagesReply({{"text", std::string(text)}}); }

// Requests must end in /chat/completions and, when a key is expected, carry
// it as a bearer token.
inline FakeModelServer::Gate ChatDialect(std::string key = "") {
  return [key = std::move(key)](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (!r.Path.ends_with("/chat/completions")) {
      return ScriptedReply{404, R"({"error":{"message":"Unknown request URL","type":"invalid_request_error"}})"};
    }
    const std::string* auth = r.Header("Authorization");
    if (!key.empty() && (auth == nullptr || *auth != "Bearer " + key)) {
      return ScriptedReply{401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"};
    }
    return std::nullopt;
  };
}

inline std::string ChatReply(std::string_view text, std::string_view finish = "stop") {
  return fmt::format(R"({{"choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":{}}}],)"
                     R"("usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}}})",
                     jsonText(text), jsonText(finish));
}

}  // namespace palimbra::testsupport
