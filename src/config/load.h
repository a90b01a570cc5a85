// Loading a configuration: reading its document, checking it and building
// its field index.
//
// A Config is loaded once per request by ParseConfig, which reads the JSON
// strictly, checks it in one fixed order and stops at the first problem with
// one message. A loaded Config is immutable and handed out as
// shared_ptr<const Config>, so any number of readers may share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "failure/error.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/value.h"
#include "mem/chunked_list.h"

namespace palimbra::config {

// Reads and checks a configuration document (the first JSON value of
// `bytes`). Fails with "parse config: ..." when the JSON does not decode
// strictly, or with the first failed check's "config: ..." message.
failure::Result<std::shared_ptr<const Config>> ParseConfig(std::string_view bytes);

// Decodes the field records of a configuration while its document is being
// read (hand it to json::ParseFirst), so that the records of a long field
// list and the document values they come from never all exist at once.
// `at` holds the keys that lead from the document's root to the
// configuration: none for a configuration document, {"config"} in a request.
// The result is exactly what decoding the finished document would give.
class FieldPrefetch final : public json::ElementSink {
 public:
  explicit FieldPrefetch(std::vector<std::string> at) : at_(std::move(at)) {}
  bool Wants(std::span<const std::string> keys) override;
  void Take(uint32_t list, json::Value&& element) override;
  void Reset() override { lists_.clear(); }

  // Hands over the records of the list the reader numbered `list`, and its
  // first decoding problem, if any, to `d`. The records move: a second claim
  // of the same list fails rather than finding it empty.
  void Claim(uint32_t list, json::Decoder& d, std::vector<Field>& out);

 private:
  struct List {
    mem::ChunkedList<Field> fields;
    std::optional<failure::Error> error;
    bool claimed = false;
  };
  std::vector<std::string> at_;
  std::vector<List> lists_;  // by list number - 1
};

// The same from an already parsed document. JSON null behaves as the text
// "null" does (nothing decoded, so the entity check fails). `fields` is the
// prefetch the document was read with, if any.
failure::Result<std::shared_ptr<const Config>> ParseConfigValue(const json::Value& doc,
                                                                FieldPrefetch* fields = nullptr);

// Runs the load-time checks on a Config built in code and builds its field
// index; any existing index is discarded. Mostly for tests of other parts.
failure::Result<std::shared_ptr<const Config>> Finalize(Config cfg);

}  // namespace palimbra::config
