#include "observe/event.h"

#include <fmt/format.h>

#include <limits>

namespace palimbra::observe {

void Emit(const failure::Context& ctx, const Observer& o, Event e) {
  if (o) o(ctx, std::move(e));
}

int64_t HiddenTokens(int64_t total, int64_t prompt, int64_t completion) {
  // The counts are an endpoint's word; wide arithmetic keeps absurd ones from
  // overflowing, and the result is clamped into range.
  __int128 h = static_cast<__int128>(total) - prompt - completion;
  if (h < 0) return 0;
  if (h > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(h);
}

std::string TruncateRaw(std::string_view text, int64_t limit) {
  if (limit == 0) limit = 4096;
  if (limit < 0 || text.size() <= static_cast<uint64_t>(limit)) return std::string(text);
  size_t keep = static_cast<size_t>(limit);
  return fmt::format("{}\u2026 ({} bytes truncated)", text.substr(0, keep), text.size() - keep);
}

}  // namespace palimbra::observe
