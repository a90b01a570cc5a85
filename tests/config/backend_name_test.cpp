// The back-end vocabulary: every back end has one word that reads back as
// it, and nothing else names a back end.

#include "config/backend_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/accessors.h"

namespace palimbra::config {
namespace {

struct backendRow {
  BackendName name;
  std::string_view word;
  bool sql;
  bool elastic;
};

const backendRow kRows[] = {
    {BackendName::SQL, "sql", true, false},
    {BackendName::MySQL, "mysql", true, false},
    {BackendName::Mongo, "mongo", false, false},
    {BackendName::Elasticsearch, "elasticsearch", false, true},
    {BackendName::OpenSearch, "opensearch", false, true},
};

TEST(BackendNameTest, EveryBackendRoundTripsThroughItsWord) {
  ASSERT_EQ(std::size(kRows), kBackendNameWords.size());
  for (const backendRow& r : kRows) {
    EXPECT_EQ(Word(r.name), r.word);
    EXPECT_EQ(ParseBackendName(r.word), r.name) << r.word;
    EXPECT_EQ(IsSQLBackend(r.name), r.sql) << r.word;
    EXPECT_EQ(IsElasticBackend(r.name), r.elastic) << r.word;
    // The configuration's keys are read through the same table.
    EXPECT_EQ(IsSQLBackend(r.word), r.sql) << r.word;
    EXPECT_EQ(IsElasticBackend(r.word), r.elastic) << r.word;
    const BackendText text(std::string(r.word));
    EXPECT_EQ(text.Known(), r.name);
    EXPECT_EQ(text.Text(), r.word);
  }
}

TEST(BackendNameTest, OtherWordsNameNoBackend) {
  const std::string_view words[] = {
      "", "SQL", "Mongo", " sql", "sql ", "postgres", "elastic", "open search", std::string_view("sql\0", 4)};
  for (std::string_view w : words) {
    EXPECT_EQ(ParseBackendName(w), std::nullopt) << w;
    EXPECT_FALSE(IsSQLBackend(w)) << w;
    EXPECT_FALSE(IsElasticBackend(w)) << w;
    const BackendText text{std::string(w)};
    EXPECT_EQ(text.Known(), std::nullopt) << w;
    EXPECT_EQ(text.Text(), w);  // kept as written, for messages
  }
}

}  // namespace
}  // namespace palimbra::config
