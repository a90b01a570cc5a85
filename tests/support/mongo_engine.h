// Runs find requests with the in-memory MongoDB query engine of tests/js
// (mongo_check.mjs under Node.js), for the tests that check what generated
// requests select. Internal to the tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "failure/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace palimbra::testsupport {

// Empty when the engine is installed, else why it is not and how to get it.
inline std::string MongoEngineMissing(const std::filesystem::path& sourceDir) {
  if (std::filesystem::exists(sourceDir / "tests" / "js" / "node_modules" / "mingo")) return {};
  return "tests/js/node_modules has no mingo; run `bash scripts/js-deps.sh` to check generated find requests with "
         "a real query engine";
}

// `input` is mongo_check.mjs's document ({"dateFields", "docs", "cases"});
// the answer is its list of results, one per case, in order.
inline failure::Result<json::Value> RunMongoEngine(const std::filesystem::path& sourceDir, const json::Value& input) {
  auto text = json::Encode(input);
  if (!text) return failure::Fail(text.error());
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("palimbra-mongo-" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << *text;
  const std::string cmd =
      "node '" + (sourceDir / "tests" / "js" / "mongo_check.mjs").string() + "' '" + file.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  fs::remove(file);
  auto results = json::Parse(out);
  if (!results || !results->IsArray()) {
    return failure::Fail(failure::Errorf("the query engine gave no result list: {}", out.substr(0, 2000)));
  }
  return results;
}

}  // namespace palimbra::testsupport
