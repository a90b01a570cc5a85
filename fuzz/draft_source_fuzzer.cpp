// Any bytes as a document sample (first byte even) or a mapping answer
// (odd): the readers answer with a draft or a message, and a draft with
// fields always renders into a configuration that loads.
#include <cstddef>
#include <cstdint>

#include "check.h"
#include "config/backend_name.h"
#include "draft/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  draft::Options opt;
  opt.EnumMax = 3;
  auto d = (data[0] & 1) == 0 ? draft::DraftMongo(text, "sample", "c", opt)
                              : draft::DraftSearch(text, "mapping", config::BackendName::OpenSearch, "idx", opt);
  if (!d) {
    fuzz::Check(!d.error().message().empty(), "a refused source has no message");
    return 0;
  }
  if (d->Fields.empty()) return 0;
  auto rendered = draft::Render(*d);
  fuzz::Check(rendered.has_value(), "a draft does not render", rendered ? "" : rendered.error().message());
  return 0;
}
