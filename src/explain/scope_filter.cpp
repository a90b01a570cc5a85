// The text form of a scope filter lives with the explanation because it is
// the explanation's comparison wording; keeping one copy of that wording
// means scope messages and explanations always describe a filter alike.
#include <string>

#include "explain/describe.h"
#include "scope/scope.h"

namespace palimbra::scope {

std::string ScopeFilter::String() const {
  std::string out;
  explain::AppendComparison(out, Field, Operator, &Value, nullptr);
  return out;
}

}  // namespace palimbra::scope
