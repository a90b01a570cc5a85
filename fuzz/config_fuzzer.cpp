// Any bytes as a configuration document: loading ends in a configuration or
// in exactly one message, never in a crash; a loaded configuration answers
// a validation request and has a schema within the strict-schema limits.
// Reading the field list ahead agrees with decoding the whole document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "config/load.h"
#include "constrain/schema.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseConfig(in);
  // ParseConfig decodes the field list while the text is read; decoding the
  // finished document must come to the same configuration or message.
  if (auto doc = json::ParseFirst(in)) {
    auto direct = config::ParseConfigValue(doc->value);
    fuzz::Check(direct.has_value() == cfg.has_value(), "reading fields ahead changed whether a configuration loads");
    if (cfg) {
      fuzz::Check((*direct)->Fields == (*cfg)->Fields, "reading fields ahead changed the fields");
    } else {
      fuzz::Check(direct.error().message() == cfg.error().message(), "reading fields ahead changed the message");
    }
  }
  if (!cfg) {
    fuzz::Check(!cfg.error().message().empty(), "a configuration failure without a message");
    return 0;
  }
  // Every loaded configuration has a constrained-reply schema, and it keeps
  // within the limits of strict schemas however large the configuration.
  constrain::Schema schema = constrain::Build(**cfg);
  fuzz::Check(constrain::Within(constrain::MeasureSchema(schema.Doc)), "a schema past the strict-schema limits");
  // Through the whole cycle: the configuration's own entity with no filter
  // is a tree that any loaded configuration must at least answer.
  json::Value entity = json::Value::String((*cfg)->Entity);
  std::string req = "{\"op\":\"validate\",\"config\":";
  req.append(in);
  req += ",\"ast\":{\"version\":\"1.0\",\"entity\":";
  auto quoted = json::Encode(entity);
  fuzz::Check(quoted.has_value(), "an entity name cannot be encoded");
  req += *quoted + "}}";
  fuzz::RunRequest(req);
  return 0;
}
