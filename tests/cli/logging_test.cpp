/*
 * Checks how a log level is chosen, how request ids are cleaned, and that a discarding logger
 * stays silent. A single name is parsed first; the resolver then picks among flag, environment and
 * request option, and prefixes a parse error with the source it came from. Most checks are tables
 * of inputs with exact results, so error wording is part of what they fix.
 */
#include "cli/logging.h"

#include <gtest/gtest.h>

#include <string>

namespace palimbra::cli {
namespace {

// The list shows the main names only: warning, none and silent are accepted too but are not
// offered here.
constexpr const char* kExpected = " (expected one of: off, error, warn, info, debug)";

TEST(LogLevelTest, NamesAreTrimmedAndCaseInsensitive) {
  struct Case {
    const char* name;
    observe::Level want;
  };
  const Case cases[] = {
      {"debug", observe::Level::Debug},   {"DEBUG", observe::Level::Debug}, {" Info ", observe::Level::Info},
      {"\tinfo\n", observe::Level::Info}, {"warn", observe::Level::Warn},   {"WARNING", observe::Level::Warn},
      {"Error", observe::Level::Error},   {"off", observe::Level::Off},     {"none", observe::Level::Off},
      {"Silent", observe::Level::Off},
  };
  for (const auto& c : cases) {
    auto l = parseLogLevel(c.name);
    ASSERT_TRUE(l.has_value()) << c.name;
    EXPECT_EQ(*l, c.want) << c.name;
  }
  // Only outer blanks are trimmed and the whole word must match, so "de bug" and "warnings" fail.
  // An empty name is an error here, whereas the resolver below skips it.
  for (const char* bad : {"verbose", "trace", "", "warnings", "de bug", "0"}) {
    auto l = parseLogLevel(bad);
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_EQ(l.error().message(), std::string("unknown log level \"") + bad + "\"" + kExpected);
  }
}

TEST(LogLevelTest, FirstNonBlankSourceDecides) {
  struct Case {
    const char* flag;
    const char* env;
    const char* option;
    observe::Level want;
  };
  // Sources are tried in the order flag, environment, option, and a blank one counts as not given.
  // An explicit off still decides, so it beats debug in both later sources. When all three are
  // blank the level is Off.
  const Case cases[] = {
      {"", "", "", observe::Level::Off},
      {"debug", "off", "", observe::Level::Debug},
      {"off", "debug", "debug", observe::Level::Off},
      {"", "warn", "debug", observe::Level::Warn},
      {"", "   ", "info", observe::Level::Info},
      {" ", "\t", "error", observe::Level::Error},
      {"", "", " ", observe::Level::Off},
  };
  for (const auto& c : cases) {
    auto l = resolveLogLevel(c.flag, c.env, c.option);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(l.has_value()) << c.flag << "|" << c.env << "|" << c.option << ": " << l.error().message();
    EXPECT_EQ(*l, c.want) << c.flag << "|" << c.env << "|" << c.option;
  }
}

TEST(LogLevelTest, UnknownNameNamesItsSourceAndTheValueUntrimmed) {
  struct Case {
    const char* flag;
    const char* env;
    const char* option;
    std::string want;
  };
  // The value is quoted with its blanks kept and its own quotes escaped, so x"y is shown as
  // "x\"y".
  const Case cases[] = {
      {"verbose", "debug", "", std::string("--log-level: unknown log level \"verbose\"") + kExpected},
      {"", " loud ", "debug", std::string("PALIMBRA_LOG_LEVEL: unknown log level \" loud \"") + kExpected},
      {"", "", "x\"y", std::string("options.logLevel: unknown log level \"x\\\"y\"") + kExpected},
      // A valid later source does not rescue a bad earlier one.
      {"", "nope", "info", std::string("PALIMBRA_LOG_LEVEL: unknown log level \"nope\"") + kExpected},
  };
  for (const auto& c : cases) {
    auto l = resolveLogLevel(c.flag, c.env, c.option);
    ASSERT_FALSE(l.has_value()) << c.want;
    EXPECT_EQ(l.error().message(), c.want);
  }
}

TEST(RequestIdTest, KeepsOnlyTheSafeAsciiCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string allowed300 = [] {
    std::string s;
    const std::string alphabet = "abcXYZ019-_.:/";
    // Cycling through the 14 allowed characters up to 300 gives an id well past the limit of 128,
    // with nothing in it to drop.
    for (size_t i = 0; i < 300; ++i) s.push_back(alphabet[i % alphabet.size()]);
    return s;
  }();
  // Characters outside the allowed set are removed, not replaced, and multi-byte ones vanish
  // whole, which leaves caf--ok. The explicit length 8 keeps the text after the embedded NUL,
  // which a plain C string would lose.
  const Case cases[] = {
      {"abc/DEF:1.2_x-y", "abc/DEF:1.2_x-y"},
      {"req 42\t\n", "req42"},
      {"caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80ok", "caf--ok"},
      {"a\"b\\c<d>e{f}", "abcdef"},
      {"bad\xff\xc3utf8", "badutf8"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"", ""},
      {"  \xc3\xa9 ", ""},
      {allowed300, allowed300.substr(0, 128)},
      // Dropped characters do not count toward the 128.
      {std::string(200, ' ') + allowed300, allowed300.substr(0, 128)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeRequestID(c.in), c.want) << c.in;
}

TEST(LoggerTest, DiscardLoggerWritesNothing) {
  observe::Logger log = discardLogger();
  // Error is refused even though it is the most severe level, so nothing gets through.
  EXPECT_FALSE(log.Enabled(observe::Level::Error));
  log.Log(observe::Level::Error, "x");  // must not crash without a stream
}

}  // namespace
}  // namespace palimbra::cli
