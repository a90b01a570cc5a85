// The back ends a query can be generated for. Requests and configuration
// documents name them by word; the word is read once, where it enters, and
// everything past that point switches on BackendName.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ast/word_text.h"
#include "text/word_table.h"

namespace palimbra::config {

enum class BackendName : uint8_t { SQL, MySQL, Mongo, Elasticsearch, OpenSearch };

inline constexpr std::array<std::string_view, 5> kBackendNameWords = {"sql", "mysql", "mongo", "elasticsearch",
                                                                      "opensearch"};

constexpr std::string_view Word(BackendName b) { return kBackendNameWords[static_cast<size_t>(b)]; }

// The back end a word names, exactly (case-sensitive); nullopt otherwise.
constexpr std::optional<BackendName> ParseBackendName(std::string_view w) {
  return text::ExactWord<BackendName>(kBackendNameWords, w);
}

// sql and mysql: the two dialects of one SQL builder.
constexpr bool IsSQLBackend(BackendName b) {
  switch (b) {
    case BackendName::SQL:
    case BackendName::MySQL:
      return true;
    case BackendName::Mongo:
    case BackendName::Elasticsearch:
    case BackendName::OpenSearch:
      return false;
  }
  return false;
}

// elasticsearch and opensearch: one search request format.
constexpr bool IsElasticBackend(BackendName b) {
  switch (b) {
    case BackendName::Elasticsearch:
    case BackendName::OpenSearch:
      return true;
    case BackendName::SQL:
    case BackendName::MySQL:
    case BackendName::Mongo:
      return false;
  }
  return false;
}

// A back end as a request named it: the text as written (for messages) and
// the back end it names, if any.
using BackendText = ast::WordText<BackendName>;

}  // namespace palimbra::config

namespace palimbra::ast {

template <>
struct Vocabulary<config::BackendName> {
  static constexpr std::optional<config::BackendName> Parse(std::string_view w) { return config::ParseBackendName(w); }
};

}  // namespace palimbra::ast
