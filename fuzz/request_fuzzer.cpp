// Any bytes as a request: decoding answers every input with a request or a
// coded response that encodes as JSON. Requests that decode are not carried
// out here (generation has its own target), except the handshake.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "check.h"
#include "cli/protocol.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// Unpacks every packed list of a document.
void unpackAll(palimbra::json::Value& root) {
  std::vector<palimbra::json::Value*> todo{&root};
  while (!todo.empty()) {
    palimbra::json::Value* v = todo.back();
    todo.pop_back();
    if (v->IsArray()) {
      for (auto& item : v->items()) todo.push_back(&item);
    } else if (v->IsObject()) {
      for (auto& m : v->members()) todo.push_back(&m.second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Long runs of scalars are held packed: the document must compare and
  // encode exactly as its unpacked form does.
  if (auto doc = json::Parse(in)) {
    json::Value plain = *doc;
    unpackAll(plain);
    fuzz::Check(plain == *doc, "a packed document differs from its unpacked form");
    auto packed = json::Encode(*doc);
    auto unpacked = json::Encode(plain);
    fuzz::Check(packed.has_value() == unpacked.has_value() && (!packed || *packed == *unpacked),
                "a packed document encodes differently", packed ? *packed : std::string());
  }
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
