// Any bytes as a pattern: the shape scanner answers in one pass, and what it
// reports is a piece of the pattern; the message excerpt stays within its
// bound.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "validate/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  std::string_view pattern(reinterpret_cast<const char*>(data), size);
  auto shape = validate::UnsafeRegexShape(pattern);
  if (!shape) return 0;
  fuzz::Check(shape->data() >= pattern.data() && shape->data() + shape->size() <= pattern.data() + pattern.size(),
              "the unsafe shape is not a piece of the pattern");
  fuzz::Check(!shape->empty() && shape->front() == '(', "the unsafe shape does not start at a group");
  std::string msg = validate::describeUnsafeRegex(*shape);
  // 40 bytes of excerpt and a three-byte ellipsis beyond the fixed text.
  static const size_t fixed = validate::describeUnsafeRegex("").size();
  fuzz::Check(msg.size() <= fixed + 40 + 3, "the unsafe-shape message outgrew its excerpt bound", msg);
  return 0;
}
