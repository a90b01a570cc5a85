// Any bytes as a request: decoding answers every input with a request or a
// coded response that encodes as JSON. Requests that decode are not carried
// out here (generation has its own target), except the handshake.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "check.h"
#include "cli/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = cli::decodeRequest(in);
  if (auto* resp = std::get_if<cli::Response>(&decoded)) {
    fuzz::Check(!resp->Success, "a decoding answer reports success");
    auto text = cli::encodeResponse(*resp, size % 2 == 0);
    fuzz::Check(text.has_value(), "a decoding failure cannot be encoded");
    fuzz::Check(json::Parse(*text).has_value(), "decoding failure is not valid JSON", *text);
    return 0;
  }
  if (std::get<cli::Request>(decoded).Op == "version") fuzz::RunRequest(in);
  return 0;
}
