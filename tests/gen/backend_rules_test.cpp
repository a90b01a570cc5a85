// Rules the five back ends must apply alike: which words sort descending,
// which limits and offsets are written, and the order of a document's own
// members. Each case runs every registered back end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records.h"
#include "explain/explain.h"
#include "gen/gen.h"
#include "gen/tree_builders.h"
#include "json/writer.h"
#include "text/time.h"

namespace palimbra::gen {
namespace {

using namespace gentest;

// The text is not valid JSON as it stands: Config() must first swap the bare word DEFAULT_LIMIT
// for a number. The field secret is marked as not returnable, which is why it is missing from the
// projection and _source lists expected in the last test.
constexpr const char* kConfig = R"({"entity":"orders","defaults":{"limit":DEFAULT_LIMIT},
  "backends":{"elasticsearch":{"index":"orders"},"opensearch":{"index":"orders"}},
  "fields":[{"name":"id","type":"number"},{"name":"name","type":"string"},
            {"name":"secret","type":"string","returnable":false}]})";

// The limit is pasted in as raw text, so "-5" becomes a JSON number and not a string. The default
// "0" counts as no limit, which WrittenDirection() depends on.
std::shared_ptr<const config::Config> Config(std::string limit = "0") {
  std::string doc = kConfig;
  // 13 is the length of DEFAULT_LIMIT. If that word changes in kConfig, find() returns npos and
  // replace() throws std::out_of_range.
  doc.replace(doc.find("DEFAULT_LIMIT"), 13, limit);
  return LoadConfig(doc);
}

GenOptions Fixed() { return GenOptions{text::ParseRFC3339("2024-03-01T10:00:00Z")}; }

// Failures are reported with EXPECT because gtest's ASSERT macros need a function that returns
// void. A generation error becomes a test failure plus an empty Result, so the caller's loop still
// goes on to the next back end.
Result Gen(std::string_view backend, const ast::Query& q, const config::Config& cfg) {
  auto g = DefaultRegistry().Get(backend);
  EXPECT_NE(g, nullptr) << backend;
  auto r = g->Generate(q, cfg, Fixed());
  EXPECT_TRUE(r.has_value()) << backend << ": " << (r ? "" : r.error().message());
  return r.value_or(Result{});
}

// Gives an empty string when the back end wrote no document, and "?" when encoding fails, so that
// a comparison with an expected document fails visibly.
std::string DocText(const Result& r) {
  if (!r.Doc) return "";
  return json::Encode(*r.Doc).value_or("?");
}

// The direction each back end wrote for the query's single sort key.
std::string WrittenDirection(std::string_view backend, const Result& r) {
  // The direction is read off the very end of the statement, so ORDER BY has to be its last
  // clause. A query that also wrote a limit or an offset would give "?" here.
  if (backend == "sql" || backend == "mysql") {
    if (r.SQL.ends_with(" DESC")) return "desc";
    if (r.SQL.ends_with(" ASC")) return "asc";
    return "?";
  }
  const std::string doc = DocText(r);
  if (backend == "mongo") {
    if (doc.find(R"("order":-1)") != std::string::npos) return "desc";
    if (doc.find(R"("order":1)") != std::string::npos) return "asc";
    return "?";
  }
  if (doc.find(R"("order":"desc")") != std::string::npos) return "desc";
  if (doc.find(R"("order":"asc")") != std::string::npos) return "asc";
  return "?";
}

TEST(BackendRulesTest, EveryBackEndReadsASortDirectionTheWayValidationDoes) {
  auto cfg = Config();
  struct Case {
    std::string dir;
    std::string want;  // asc, desc, or empty for refused
  };
  const std::vector<Case> cases = {
      {"", "asc"},         {"ASC", "asc"},        {"desc", "desc"},
      {"DeSc", "desc"},    {"de\u017Fc", "desc"},  // LATIN SMALL LETTER LONG S upper-cases to S
      {"a\u017Fc", "asc"}, {"sideways", ""},      {"DESC ", ""},
  };
  for (const Case& c : cases) {
    ast::Query q = Query("orders");
    q.Sort.push_back(ast::SortSpec{"id", c.dir});
    const std::string explained = explain::Explain(&q, cfg.get());
    if (!c.want.empty()) {
      EXPECT_NE(explained.find(c.want == "desc" ? "(descending)" : "(ascending)"), std::string::npos)
          << c.dir << ": " << explained;
    }
    for (const std::string& backend : DefaultRegistry().Backends()) {
      auto r = DefaultRegistry().Get(backend)->Generate(q, *cfg, Fixed());
      if (c.want.empty()) {
        ASSERT_FALSE(r.has_value()) << backend << " accepted " << c.dir;
        EXPECT_EQ(r.error().message(),
                  fmt::format("{}: invalid sort direction \"{}\" (use ASC or DESC)", backend, c.dir));
        continue;
      }
      ASSERT_TRUE(r.has_value()) << backend << ": " << r.error().message();
      EXPECT_EQ(WrittenDirection(backend, *r), c.want) << backend << " " << c.dir;
    }
  }
}

// A limit or offset of 0 or less is no limit on every back end.
TEST(BackendRulesTest, NonPositiveLimitsAndOffsetsAreLeftOutEverywhere) {
  struct Case {
    std::string defaultLimit;
    std::optional<int64_t> limit, offset;
    bool wantLimit, wantOffset;
  };
  // An unset limit leaves the choice to the configured default, so the fourth row writes 25. A
  // limit in the query replaces the default, so the last row writes 10 in spite of -5, while its
  // offset of 0 is dropped just like a negative one.
  const std::vector<Case> cases = {
      {"-5", std::nullopt, std::nullopt, false, false},
      {"0", 0, std::nullopt, false, false},
      {"0", -3, -2, false, false},
      {"25", std::nullopt, 7, true, true},
      {"-5", 10, 0, true, false},
  };
  for (const Case& c : cases) {
    auto cfg = Config(c.defaultLimit);
    ast::Query q = Query("orders");
    q.Limit = c.limit;
    q.Offset = c.offset;
    for (const std::string& backend : DefaultRegistry().Backends()) {
      const Result r = Gen(backend, q, *cfg);
      const std::string text = r.Doc ? DocText(r) : r.SQL;
      // SQL is recognised by its upper-case keywords, Mongo by limit and skip, and the two search
      // engines by size and from, so one pair of checks serves all the back ends.
      const bool hasLimit = text.find("LIMIT") != std::string::npos || text.find(R"("limit":)") != std::string::npos ||
                            text.find(R"("size":)") != std::string::npos;
      const bool hasOffset = text.find("OFFSET") != std::string::npos || text.find(R"("skip":)") != std::string::npos ||
                             text.find(R"("from":)") != std::string::npos;
      EXPECT_EQ(hasLimit, c.wantLimit) << backend << " default " << c.defaultLimit << ": " << text;
      EXPECT_EQ(hasOffset, c.wantOffset) << backend << " default " << c.defaultLimit << ": " << text;
      // Catches a negative number that slipped into the output under some other name. It works
      // because neither kConfig nor these queries put a hyphen into the text, so keep hyphens out
      // of the names used here.
      EXPECT_EQ(text.find("-"), std::string::npos) << backend << ": " << text;
    }
  }
}

// A generated document is a record: its own members keep their documented
// order; only the maps inside it have sorted keys.
TEST(BackendRulesTest, DocumentMembersKeepTheirRecordOrder) {
  // The query sets no limit of its own, so the 20 given here has to turn up as limit for Mongo and
  // as size for the search engines.
  auto cfg = Config("20");
  ast::Query q = Query("orders", Cmp("name", "equals", Str("x")));
  q.Sort.push_back(ast::SortSpec{"id", "DESC"});
  q.Offset = 5;
  // The whole text is compared because order is the point: filter comes before projection and
  // limit after sort, which sorted keys would not give.
  EXPECT_EQ(DocText(Gen("mongo", q, *cfg)),
            R"({"collection":"orders","filter":{"name":"x"},"projection":{"id":1,"name":1},)"
            R"("sort":[{"field":"id","order":-1}],"limit":20,"skip":5})");
  for (std::string backend : {"elasticsearch", "opensearch"}) {
    EXPECT_EQ(DocText(Gen(backend, q, *cfg)),
              R"({"method":"GET","index":["orders"],"path":"/orders/_search","sourceType":"DIRECT_INDEX",)"
              R"("query":{"term":{"name":"x"}},"sort":[{"id":{"order":"desc"}}],"_source":["id","name"],)"
              R"("size":20,"from":5})")
        << backend;
  }
}

}  // namespace
}  // namespace palimbra::gen
