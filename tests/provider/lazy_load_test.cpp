// The transfer library is mapped only when a model is called: the program
// starts once per request, and mapping it (with its TLS stack) would cost
// every generate, validate and version request.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "provider/http.h"

namespace palimbra::provider {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool mapped(std::string_view lib) { return readFile("/proc/self/maps").find(lib) != std::string::npos; }

// The dynamic loader's own trace of the libraries a run of the program
// loads, for one request on stdin.
std::string loaderTrace(const std::string& bin, const std::string& request) {
  char dir[] = "/tmp/palimbra-lazy-load-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  std::string d = dir;
  std::ofstream(d + "/req.json", std::ios::binary) << request;
  std::string cmd = "env LD_DEBUG=libs '" + bin + "' <" + d + "/req.json >" + d + "/out 2>" + d + "/err";
  int rc = std::system(cmd.c_str());
  (void)rc;
  std::string trace = readFile(d + "/err") + readFile(d + "/out");
  std::system(("rm -rf '" + d + "'").c_str());
  return trace;
}

TEST(LazyLoad, OperationsWithoutAModelNeverLoadTheTransferLibrary) {
  const char* bin = std::getenv("PALIMBRA_BIN");
  if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "PALIMBRA_BIN is not set (run through ctest)";

  // generate with a model block: the engine builds its client, which must
  // not map the library either.
  auto doc = json::Parse(readFile(std::string(PALIMBRA_SOURCE_DIR) + "/examples/generate-orders.json"));
  ASSERT_TRUE(doc);
  json::Value model = json::Value::Object();
  model.Add("provider", json::Value::String("openai"));
  model.Add("model", json::Value::String("gpt-test"));
  model.Add("apiKeyEnv", json::Value::String("PL_API_KEY"));
  ASSERT_NE(doc->Find("config"), nullptr);
  doc->Find("config")->Set("model", model);
  auto generate = json::Encode(*doc);
  ASSERT_TRUE(generate);

  for (const std::string& req : {std::string(R"({"op":"version"})"), *generate}) {
    std::string trace = loaderTrace(bin, req);
    // The trace names the C library, so the loader did report.
    EXPECT_NE(trace.find("libc.so"), std::string::npos) << req.substr(0, 40);
    EXPECT_EQ(trace.find("libcurl"), std::string::npos) << req.substr(0, 40);
    EXPECT_NE(trace.find("\"success\":true"), std::string::npos)
        << trace.substr(trace.size() > 400 ? trace.size() - 400 : 0);
  }
}

TEST(LazyLoad, FirstExchangeLoadsIt) {
  // Other tests of this binary may have loaded it already; only the state
  // after an exchange is certain.
  HTTPClient c;
  c.Timeout = std::chrono::milliseconds(500);
  auto r = c.Post(failure::Context(), HTTPRequest{"http://127.0.0.1:1/v1/chat/completions", {}, "{}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Stage, HTTPStage::Send);
  EXPECT_TRUE(TransferLibraryLoaded());
  EXPECT_TRUE(mapped("libcurl"));
}

}  // namespace
}  // namespace palimbra::provider
