// A credential pasted where a variable name belongs must be recognised and
// must never be repeated in the message.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"

namespace palimbra::config {
namespace {

const std::string kLooksLikeKey =
    "looks like an API key, not an environment variable name. This field takes the NAME of the "
    "variable holding your key (e.g. \"PL_API_KEY\"), and the key itself goes in the "
    "environment: export PL_API_KEY=<your-key>. Keys must never be written into a config file";

std::string Load(std::string_view model_key, std::string_view api_key_env) {
  std::string doc =
      fmt::format(R"({{"entity":"o","fields":[{{"name":"a","type":"string"}}],"models":[{{}},{{"{}":"{}"}}]}})",
                  model_key, api_key_env);
  auto cfg = ParseConfig(doc);
  return cfg.has_value() ? "" : cfg.error().message();
}

TEST(SecretTest, PastedKeysAreRecognisedAndNotEchoed) {
  const std::string secret = "Zq9SECRETx7";
  for (std::string_view prefix : {"AIza", "sk-", "sk-ant-api03-", "gsk_", "ghp_", "xoxb-", "github_pat_", "ghs_"}) {
    std::string key = std::string(prefix) + secret;
    std::string msg = Load("apiKeyEnv", "  " + key + " ");
    EXPECT_EQ(msg, "config: models[1].apiKeyEnv " + kLooksLikeKey) << prefix;
    EXPECT_EQ(msg.find(secret), std::string::npos) << prefix;
  }
}

TEST(SecretTest, KeyPastedAsProtocolIsNotEchoed) {
  const std::string secret = "Zq9SECRETx7";
  for (std::string_view prefix : {"AIza", "sk-ant-api03-", "github_pat_", "ghs_", "xoxp-"}) {
    std::string msg = Load("protocol", std::string(prefix) + secret);
    EXPECT_EQ(msg,
              "config: models[1].protocol looks like an API key, not a wire dialect (available: anthropic, openai). "
              "Keys must never be written into a config file: put the key in the environment and name its variable "
              "in apiKeyEnv")
        << prefix;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << prefix;
  }
  // An ordinary wrong dialect is still named, so the caller can see the typo.
  std::string msg = Load("protocol", "opena1");
  EXPECT_NE(msg.find("protocol \"opena1\" is not a wire dialect"), std::string::npos) << msg;
}

TEST(SecretTest, PrefixTestIsCaseSensitive) {
  // "SK-..." is no known key form, and it cannot be a variable name either.
  std::string msg = Load("apiKeyEnv", "SK-Zq9SECRETx7");
  EXPECT_TRUE(msg.starts_with("config: models[1].apiKeyEnv is not a valid environment variable name")) << msg;
  EXPECT_EQ(msg.find("SECRET"), std::string::npos);
}

TEST(SecretTest, InvalidNamesAreNotEchoed) {
  for (std::string_view bad : {"my secret value", "9SECRET", "SECRET-VALUE", "SECRET\\u00e9"}) {
    std::string msg = Load("apiKeyEnv", bad);
    EXPECT_TRUE(msg.starts_with("config: models[1].apiKeyEnv is not a valid environment variable name")) << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
}

TEST(SecretTest, WrongTypeIsNotEchoed) {
  // A key written as a JSON number must not appear in the decoding message.
  std::string doc = R"({"entity":"o","fields":[{"name":"a","type":"string"}],"model":{"apiKeyEnv":123456789}})";
  auto cfg = ParseConfig(doc);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message().find("123456789"), std::string::npos);
}

TEST(SecretTest, LookupNameIsKeptAsWritten) {
  auto cfg = ParseConfig(R"({"entity":"o","fields":[{"name":"a","type":"string"}],"model":{"apiKeyEnv":" MY_KEY "}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Model.APIKeyEnv, " MY_KEY ");
}

}  // namespace
}  // namespace palimbra::config
