// Identifier paths and their quoting.

#include "ast/ident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palimbra::ast {
namespace {

// Pins down which dotted identifier paths count as well formed and how a path is rendered with
// double quotes or backticks. Validity and quoting are separate questions: a path that fails
// ValidIdentPath, such as "1abc" or "a..b", can still be rendered by QuoteIdentPath, which quotes
// the segments that need it. The tests run from whole paths down to single names, first through
// NeedsQuoting and then through the IsReservedWord lookup. They share no mutable state, so their
// order does not matter.
TEST(IdentTest, ValidIdentPath) {
  for (std::string_view p : {"customer_id", "sales.orders", "_x1", "A", "a.b.c", "Order_2"}) {
    EXPECT_TRUE(ValidIdentPath(p)) << p;
  }
  // Each row breaks one rule: an empty path or segment, a segment that starts with a digit (also
  // after a dot, as in "a.1b"), or a character outside ASCII letters, digits and underscore. Quote
  // characters are rejected too, so an already quoted name is not a valid path.
  for (std::string_view p :
       {"", "1abc", "a..b", "a.", ".a", ".", "first-name", "naïve", "a b", "a$", "\"a\"", "a.1b", "a`b"}) {
    EXPECT_FALSE(ValidIdentPath(p)) << p;
  }
  // The explicit length is needed because a view built from the bare literal would stop at the NUL
  // and become "a", which is valid. With length 3 the embedded NUL is part of the input and has to
  // cause the rejection.
  EXPECT_FALSE(ValidIdentPath(std::string_view("a\0b", 3)));
}

// Input path and expected rendering. The views point at string literals, so rows can be copied
// freely into the temporary vectors the tests loop over.
struct QuoteRow {
  std::string_view in;
  std::string_view want;
};

// Quoting is decided per segment: "public.user" becomes public."user" because only the second
// segment is reserved. Reserved words match in any letter case but keep their spelling, so "Order"
// becomes "Order" in quotes, while mixed case alone, as in customerName, forces nothing. An empty
// segment turns into an empty quoted pair, which keeps the number of segments in "a..b" at three.
TEST(IdentTest, QuoteIdentPathDoubleQuotes) {
  for (const QuoteRow& r : std::vector<QuoteRow>{
           {"order", "\"order\""},
           {"Order", "\"Order\""},
           {"ORDER", "\"ORDER\""},
           {"public.user", "public.\"user\""},
           {"customerName", "customerName"},
           {"current_timestamp", "\"current_timestamp\""},
           {"orders", "orders"},
           {"write", "\"write\""},
           {"all", "\"all\""},
           {"1abc", "\"1abc\""},
           {"first-name", "\"first-name\""},
           {"a\"b", "\"a\"\"b\""},
           {"", "\"\""},
           {"a..b", "a.\"\".b"},
           {"naïve", "\"naïve\""},
       }) {
    EXPECT_EQ(QuoteIdentPath(r.in, kDoubleQuoter), r.want) << r.in;
  }
}

TEST(IdentTest, QuoteIdentPathBackticks) {
  EXPECT_EQ(QuoteIdentPath("select", kBacktickQuoter), "`select`");
  // Only the middle segment is a reserved word, so the dots and both neighbours stay bare.
  EXPECT_EQ(QuoteIdentPath("db.Table.col", kBacktickQuoter), "db.`Table`.col");
  EXPECT_EQ(QuoteIdentPath("a`b", kBacktickQuoter), "`a``b`");
  // Each of the two backticks in the name is doubled, giving four, and the enclosing pair brings
  // the total to six.
  EXPECT_EQ(QuoteIdentPath("``", kBacktickQuoter), "``````");
  // The double quote forces quoting but is not doubled, because only the quoter's own quote
  // character is escaped.
  EXPECT_EQ(QuoteIdentPath("a\"b", kBacktickQuoter), "`a\"b`");
}

TEST(IdentTest, AlwaysQuotesEverySegmentAsWritten) {
  for (const IdentQuoter base : {kDoubleQuoter, kBacktickQuoter}) {
    // The flag is set on a copy, so base keeps its default behaviour for the last check in the
    // loop and the shared constants stay unchanged for other tests.
    IdentQuoter q = base;
    q.always = true;
    // The opening text is also used as the closing text in the expectations below, which holds
    // because both quoters use the same character on either side.
    const std::string o(base.open);
    // The want column holds the bare name, and the expectation adds the quotes. The empty name
    // therefore expects just the two quote characters.
    for (const QuoteRow& r : std::vector<QuoteRow>{{"createdAt", "createdAt"}, {"orders", "orders"}, {"", ""}}) {
      EXPECT_EQ(QuoteIdentPath(r.in, q), o + std::string(r.want) + o) << r.in;
    }
    EXPECT_EQ(QuoteIdentPath("Shop.orderItems", q), o + "Shop" + o + "." + o + "orderItems" + o);
    // Doubling still applies when the flag is set: with backticks, a`b becomes `a``b`.
    EXPECT_EQ(QuoteIdentPath(std::string("a") + o + "b", q), o + "a" + o + o + "b" + o);
    // Without the flag a plain mixed-case name stays bare.
    EXPECT_EQ(QuoteIdentPath("createdAt", base), "createdAt");
  }
}

// Checks the decision for one name at a time, without splitting a path. A leading digit needs
// quotes but a digit after an underscore does not, and a reserved word has to match as a whole:
// "selected" extends "select" and "sel" is a prefix of it, yet both stay bare.
TEST(IdentTest, NeedsQuoting) {
  const IdentQuoter& q = kDoubleQuoter;
  EXPECT_TRUE(q.NeedsQuoting(""));
  EXPECT_TRUE(q.NeedsQuoting("Select"));
  EXPECT_TRUE(q.NeedsQuoting("a b"));
  EXPECT_TRUE(q.NeedsQuoting("9lives"));
  EXPECT_FALSE(q.NeedsQuoting("_9lives"));
  EXPECT_FALSE(q.NeedsQuoting("MixedCase"));
  EXPECT_FALSE(q.NeedsQuoting("selected"));
  EXPECT_FALSE(q.NeedsQuoting("sel"));
  // quote applies the same decision itself, so callers can pass any name and get it back unchanged
  // when no quotes are needed.
  EXPECT_EQ(q.quote("plain"), "plain");
  // The tab triggers quoting but is copied through as is, not turned into an escape sequence.
  EXPECT_EQ(q.quote("tab\tle"), "\"tab\tle\"");
}

TEST(IdentTest, FunctionsCallableWithoutParenthesesAreQuotedOnBothDialects) {
  // Bare, each of these reads as a function call in PostgreSQL or MySQL, not
  // as a column.
  for (std::string_view w :
       {"current_schema", "CURRENT_CATALOG", "system_user", "utc_date", "Utc_Time", "utc_timestamp", "localtime",
        "localtimestamp", "current_user", "session_user", "current_role", "user"}) {
    EXPECT_TRUE(kDoubleQuoter.NeedsQuoting(w)) << w;
    // Both quoters are asked about every word, so a word that is special in just one of the
    // dialects is still quoted in the other.
    EXPECT_TRUE(kBacktickQuoter.NeedsQuoting(w)) << w;
  }
  EXPECT_EQ(QuoteIdentPath("app.current_schema", kDoubleQuoter), "app.\"current_schema\"");
  EXPECT_EQ(QuoteIdentPath("utc_date", kBacktickQuoter), "`utc_date`");
  // Near misses stay bare.
  for (std::string_view w : {"utc", "utc_dates", "current_schemas", "schema_current", "utcdate"}) {
    EXPECT_FALSE(kDoubleQuoter.NeedsQuoting(w)) << w;
  }
}

TEST(IdentTest, ReservedWords) {
  // Every listed word, in any letter case, is reserved.
  for (std::string_view w : {"all",
                             "analyse",
                             "analyze",
                             "and",
                             "any",
                             "array",
                             "as",
                             "asc",
                             "asymmetric",
                             "authorization",
                             "between",
                             "binary",
                             "both",
                             "by",
                             "case",
                             "cast",
                             "check",
                             "collate",
                             "column",
                             "condition",
                             "constraint",
                             "create",
                             "cross",
                             "current_date",
                             "current_role",
                             "current_time",
                             "current_timestamp",
                             "current_user",
                             "database",
                             "default",
                             "deferrable",
                             "delete",
                             "desc",
                             "describe",
                             "distinct",
                             "do",
                             "drop",
                             "else",
                             "end",
                             "except",
                             "exists",
                             "explain",
                             "false",
                             "fetch",
                             "float",
                             "for",
                             "foreign",
                             "from",
                             "full",
                             "function",
                             "grant",
                             "group",
                             "groups",
                             "having",
                             "in",
                             "index",
                             "initially",
                             "inner",
                             "insert",
                             "int",
                             "integer",
                             "intersect",
                             "interval",
                             "into",
                             "is",
                             "join",
                             "key",
                             "keys",
                             "leading",
                             "left",
                             "like",
                             "limit",
                             "lines",
                             "localtime",
                             "localtimestamp",
                             "lock",
                             "match",
                             "natural",
                             "not",
                             "null",
                             "offset",
                             "on",
                             "only",
                             "or",
                             "order",
                             "outer",
                             "over",
                             "partition",
                             "placing",
                             "primary",
                             "range",
                             "rank",
                             "read",
                             "references",
                             "rename",
                             "replace",
                             "returning",
                             "right",
                             "rows",
                             "schema",
                             "select",
                             "session_user",
                             "show",
                             "similar",
                             "some",
                             "symmetric",
                             "system",
                             "table",
                             "then",
                             "to",
                             "trailing",
                             "true",
                             "union",
                             "unique",
                             "unlock",
                             "update",
                             "usage",
                             "user",
                             "using",
                             "values",
                             "variadic",
                             "verbose",
                             "when",
                             "where",
                             "window",
                             "with",
                             "write"}) {
    EXPECT_TRUE(IsReservedWord(w)) << w;
    // The upper-case form is built from a copy, because the view points at a literal that must not
    // be written to.
    std::string upper(w);
    for (char& c : upper) {
      // Plain ASCII arithmetic keeps the result independent of the locale and leaves underscores
      // alone, so "current_date" becomes "CURRENT_DATE".
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_TRUE(IsReservedWord(upper)) << upper;
  }
  // Near misses on either side of listed words: "value" against "values", "limits" against
  // "limit". The word "ınsert" starts with a dotless i, whose Unicode upper case is a plain I, so
  // it would match INSERT if the lookup folded more than ASCII letters. The empty name is not
  // reserved either, even though NeedsQuoting is true for it.
  for (std::string_view w : {"", "orders", "customer", "current", "current_timestamps", "selects", "i", "ınsert",
                             "users", "value", "limits"}) {
    EXPECT_FALSE(IsReservedWord(w)) << w;
  }
}

}  // namespace
}  // namespace palimbra::ast
