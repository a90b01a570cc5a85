/*
 * Tests the helpers around an observed Event: shortening raw text, deriving a hidden token count,
 * delivering an event to an optional observer, and mapping outcomes to words and back. The helpers
 * are independent, so the tests share no state.
 */
#include "observe/event.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "observe/logger.h"

namespace palimbra::observe {
namespace {

using namespace std::chrono_literals;

TEST(TruncateRawTest, Limits) {
  const std::string five000(5000, 'a');
  const std::string ellipsis = "\xE2\x80\xA6";
  // A limit of 0 means the default of 4096 bytes, and a negative limit means none. The note counts
  // the bytes dropped, here 5000 - 4096 = 904, and comes on top of the limit. Text exactly at the
  // limit is unchanged.
  EXPECT_EQ(TruncateRaw(five000, 0), std::string(4096, 'a') + ellipsis + " (904 bytes truncated)");
  EXPECT_EQ(TruncateRaw(five000, -1), five000);
  EXPECT_EQ(TruncateRaw(five000, 5000), five000);
  EXPECT_EQ(TruncateRaw(five000, 4999), std::string(4999, 'a') + ellipsis + " (1 bytes truncated)");
  EXPECT_EQ(TruncateRaw(std::string(4096, 'b'), 0), std::string(4096, 'b'));
  EXPECT_EQ(TruncateRaw(std::string(4097, 'b'), 0), std::string(4096, 'b') + ellipsis + " (1 bytes truncated)");
  EXPECT_EQ(TruncateRaw("", 0), "");
  // The cut is a byte cut, even inside a character: "é" is two bytes.
  EXPECT_EQ(TruncateRaw("a\xC3\xA9z", 2), "a\xC3" + ellipsis + " (2 bytes truncated)");
}

TEST(HiddenTokensTest, NeverNegative) {
  // The first count minus the other two, 100 - 30 - 50, with anything below zero reported as 0.
  EXPECT_EQ(HiddenTokens(100, 30, 50), 20);
  EXPECT_EQ(HiddenTokens(80, 30, 50), 0);
  EXPECT_EQ(HiddenTokens(10, 30, 50), 0);
  EXPECT_EQ(HiddenTokens(0, 0, 0), 0);
  // The counts come from an endpoint's reply; absurd ones must not overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(HiddenTokens(0, kMax, kMax), 0);
  EXPECT_EQ(HiddenTokens(kMin, 1, 1), 0);
  // Subtracting kMin would exceed the int64_t range, so the result stops at kMax.
  EXPECT_EQ(HiddenTokens(kMax, kMin, 0), kMax);
  EXPECT_EQ(HiddenTokens(kMax, -1, -1), kMax);
  EXPECT_EQ(HiddenTokens(kMax, 1, 2), kMax - 3);
}

TEST(EmitTest, CallsTheObserverOrNothing) {
  Emit(failure::Context(), nullptr, Event{});  // must not crash
  std::vector<Event> seen;
  Observer o = [&](const failure::Context&, Event e) { seen.push_back(std::move(e)); };
  Event e;
  e.Kind = "attempt";
  e.Attempt = 3;
  e.Raw = "{}";
  // Passes e as a copy, so the observer can move from its own Event.
  Emit(failure::Context(), o, e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kind, "attempt");
  EXPECT_EQ(seen[0].Attempt, 3);
  EXPECT_EQ(seen[0].Raw, "{}");
}

TEST(OutcomeTest, EveryOutcomeRoundTripsThroughItsWord) {
  const struct {
    Outcome outcome;
    std::string_view word;
  } rows[] = {
      {Outcome::OK, "ok"},
      {Outcome::Refusal, "refusal"},
      {Outcome::ParseError, "parse_error"},
      {Outcome::TransportError, "transport_error"},
      {Outcome::PolicyViolation, "policy_violation"},
      {Outcome::ValidationError, "validation_error"},
      {Outcome::CallerError, "caller_error"},
      {Outcome::GenerateError, "generate_error"},
      {Outcome::BudgetExhausted, "budget_exhausted"},
  };
  // Ties the table to kOutcomeWords: a word added there without a row here fails the test.
  ASSERT_EQ(std::size(rows), kOutcomeWords.size());
  for (const auto& r : rows) {
    EXPECT_EQ(Word(r.outcome), r.word);
    EXPECT_EQ(ParseOutcome(r.word), r.outcome) << r.word;
  }
  // Matching is exact: case, trailing spaces and hyphens all count.
  for (std::string_view w : {"", "OK", "ok ", "parse-error", "timeout"}) {
    EXPECT_EQ(ParseOutcome(w), std::nullopt) << w;
  }
}

}  // namespace
}  // namespace palimbra::observe
