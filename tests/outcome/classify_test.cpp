// Classification walks the whole chain of causes and applies a fixed order,
// so each case below puts two competing kinds in one chain and expects the
// one that ranks first.
#include "outcome/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure/context.h"
#include "failure/error.h"
#include "failure/identities.h"
#include "policy/policy.h"
#include "validate/errors.h"

namespace palimbra::outcome {
namespace {

using failure::Error;

// Builds a list with one finding and turns it into an Error through validate::ToError. The
// misspelt field name appears in the message only, so a case using this helper can reach
// VALIDATION_FAILED only through the type the error carries.
Error ValidationList() {
  validate::ValidationErrors errs;
  errs.Errors.push_back(
      {validate::Finding::UnknownField, "filter.field", "stauts", "unknown field \"stauts\"", {"status"}});
  return validate::ToError(errs);
}

// The message holds no word that names the kind, so a POLICY_VIOLATION result has to come from the
// attached PolicyViolationError.
Error Policy() {
  return policy::ToError(policy::PolicyViolationError{"email", {"tenant_id"}, "email needs tenant_id"});
}

// An error made straight from an identity, with no wrapper around it. The parameter type needs its
// failure:: prefix because this function has the same name.
Error Identity(const failure::Identity& id) { return Error(id); }

// What a scope error looks like: its own text around the identity.
Error ScopeError() { return failure::Wrap("invalid scope: bad key", Identity(failure::ErrInvalidScope)); }

// Classify takes a pointer, so a null pointer can stand for "no error". That gives Code::None,
// which is different from INTERNAL, the result for an error whose kind is not recognised.
TEST(ClassifyTest, AbsentErrorIsEmpty) { EXPECT_EQ(Classify(nullptr), Code::None); }

// The pairs cover each neighbouring step of the ranking: TIMEOUT, INVALID_SCOPE,
// UNSUPPORTED_REQUEST, POLICY_VIOLATION, VALIDATION_FAILED, MODEL_OUTPUT, MODEL_TRANSPORT, then
// INTERNAL when nothing matches. A new kind needs a row against the neighbour above it and the one
// below it, or its place in the order is untested.
TEST(ClassifyTest, FirstMatchingKindWins) {
  struct Case {
    std::string name;
    Error err;
    std::string code;
  };
  // In most pairs the lower-ranking kind is the first cause, so a walk that stopped at the first
  // kind it met would fail. For example, "policy beats validation" passes the validation list
  // first and still expects POLICY_VIOLATION. The "deep in the second cause" row hides the
  // deadline two wraps down in the second branch, so following first causes alone would give
  // INTERNAL.
  const std::vector<Case> cases = {
      {"deadline beats transport",
       failure::Wrap2("planner: model call failed: context deadline exceeded: model transport failure",
                      Identity(failure::ErrModelTransport), failure::Context::DeadlineError()),
       "TIMEOUT"},
      {"deadline beats scope", failure::Wrap2("x", ScopeError(), failure::Context::DeadlineError()), "TIMEOUT"},
      {"deadline deep in the second cause",
       failure::Wrap2("outer", Error("a"),
                      failure::Wrap("mid", failure::Wrap("inner", failure::Context::DeadlineError()))),
       "TIMEOUT"},
      {"cancellation is not a timeout",
       failure::Wrap2("x", Identity(failure::ErrModelTransport), Identity(failure::ErrCanceled)), "MODEL_TRANSPORT"},
      {"scope beats a validation list", ScopeError().WithCause(ValidationList()), "INVALID_SCOPE"},
      {"scope beats refusal", failure::Wrap2("x", failure::MakeUnsupported("r"), ScopeError()), "INVALID_SCOPE"},
      {"refusal beats policy", failure::Wrap2("x", Policy(), failure::MakeUnsupported("")), "UNSUPPORTED_REQUEST"},
      {"policy beats validation", failure::Wrap2("x", ValidationList(), Policy()), "POLICY_VIOLATION"},
      {"validation beats model output",
       failure::Wrap2("model returned ...", Identity(failure::ErrModelOutput), ValidationList()), "VALIDATION_FAILED"},
      {"validation list wrapped by the repair loop",
       failure::Wrap("translation failed validation after 3 attempt(s); last error: x", ValidationList()),
       "VALIDATION_FAILED"},
      {"model output beats transport",
       failure::Wrap2("x", Identity(failure::ErrModelTransport), Identity(failure::ErrModelOutput)), "MODEL_OUTPUT"},
      {"transport alone", failure::Wrap2("x", Identity(failure::ErrModelTransport), Error("dial tcp")),
       "MODEL_TRANSPORT"},
      {"identity attached to an error of its own text", Error("reply was empty").WithIdentity(failure::ErrModelOutput),
       "MODEL_OUTPUT"},
      {"plain error", Error("generate sql: boom"), "INTERNAL"},
      // Kinds are found by identity and type, never by text.
      {"look-alike texts", failure::Wrap2("invalid scope", Error("invalid scope"), Error("context deadline exceeded")),
       "INTERNAL"},
      {"unrelated payload", Error("x").WithPayload(std::string("invalid scope")), "INTERNAL"},
  };
  for (const Case& c : cases) {
    // Comparing words instead of Code values also runs the Word mapping and makes a failure
    // readable. The pointer refers to an element of the table, which outlives the call.
    EXPECT_EQ(Word(Classify(&c.err)), c.code) << c.name;
  }
}

// The separator belongs to the reason: with an empty reason the text ends after "config", with no
// trailing colon or space. MakeUnsupported has to give the same text and keep the bare reason in
// its payload.
TEST(UnsupportedRequestTest, TextWithAndWithoutReason) {
  EXPECT_EQ(failure::UnsupportedRequestError{"no such field"}.Error(),
            "request is not supported by this config: no such field");
  EXPECT_EQ(failure::UnsupportedRequestError{""}.Error(), "request is not supported by this config");
  Error e = failure::MakeUnsupported("weather");
  EXPECT_EQ(e.message(), "request is not supported by this config: weather");
  // Asserted, not just expected, because the next line dereferences the pointer and As gives null
  // when the type is absent.
  ASSERT_NE(e.As<failure::UnsupportedRequestError>(), nullptr);
  EXPECT_EQ(e.As<failure::UnsupportedRequestError>()->Reason, "weather");
}

// These words are what a reader on the other side of the protocol sees, so renaming one breaks
// that reader even if both mappings here still agree with each other. The literals pin the words
// independently of the mapping code.
TEST(CodeTest, WordsRoundTripAndAreTheProtocolWords) {
  // Code::None is left out because its word is empty, so it is checked separately below. A new
  // code must be added here by hand, as nothing in this test notices a missing entry.
  const std::vector<std::pair<Code, std::string>> all = {{Code::InvalidRequest, "INVALID_REQUEST"},
                                                         {Code::InvalidConfig, "INVALID_CONFIG"},
                                                         {Code::UnknownOp, "UNKNOWN_OP"},
                                                         {Code::UnknownBackend, "UNKNOWN_BACKEND"},
                                                         {Code::InvalidScope, "INVALID_SCOPE"},
                                                         {Code::PolicyViolation, "POLICY_VIOLATION"},
                                                         {Code::ValidationFailed, "VALIDATION_FAILED"},
                                                         {Code::GenerateFailed, "GENERATE_FAILED"},
                                                         {Code::UnsupportedRequest, "UNSUPPORTED_REQUEST"},
                                                         {Code::ModelOutput, "MODEL_OUTPUT"},
                                                         {Code::ModelTransport, "MODEL_TRANSPORT"},
                                                         {Code::Timeout, "TIMEOUT"},
                                                         {Code::Internal, "INTERNAL"}};
  for (const auto& [code, word] : all) {
    EXPECT_EQ(Word(code), word);
    EXPECT_EQ(CodeFromWord(word), code) << word;
  }
  EXPECT_EQ(Word(Code::None), "");
  // Lookup is exact. Lower case is refused, a leading space is not trimmed, and "UNKNOWN" fails
  // although UNKNOWN_OP and UNKNOWN_BACKEND both start with it.
  for (std::string_view w : {"internal", "UNKNOWN", " TIMEOUT"}) EXPECT_FALSE(CodeFromWord(w).has_value()) << w;
}

}  // namespace
}  // namespace palimbra::outcome
