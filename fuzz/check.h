// What every target asserts beyond "no crash, no sanitizer report": failures
// abort so that the fuzzer keeps the input as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/io.h"
#include "cli/run.h"
#include "json/reader.h"
#include "json/value.h"

namespace palimbra::fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size() > 4000 ? 4000 : detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

class StringSink : public cli::Sink {
 public:
  bool Write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  std::string text;
};

class StringSource : public cli::Source {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  ssize_t Read(char* buf, size_t n) override {
    size_t k = n < text_.size() ? n : text_.size();
    text_.copy(buf, k);
    text_.remove_prefix(k);
    return static_cast<ssize_t>(k);
  }

 private:
  std::string_view text_;
};

// Runs one request through the whole request cycle, as the program would,
// and checks the answer: one JSON object and a newline, a boolean success,
// and an exit status that agrees with it.
inline json::Value RunRequest(std::string_view request) {
  cli::cliOptions opts;
  StringSource in(request);
  StringSink out, err;
  int status = cli::run(opts, in, out, err);
  Check(status == 0 || status == 1, "exit status is neither 0 nor 1", err.text);
  Check(!out.text.empty() && out.text.back() == '\n', "response does not end in a newline", out.text);
  auto doc = json::Parse(out.text);
  Check(doc.has_value(), "response is not valid JSON", out.text);
  Check(doc->IsObject(), "response is not an object", out.text);
  const json::Value* success = doc->Find("success");
  Check(success != nullptr && success->IsBool(), "response has no boolean success", out.text);
  Check(success->AsBool() == (status == 0), "exit status disagrees with success", out.text);
  return std::move(*doc);
}

}  // namespace palimbra::fuzz
