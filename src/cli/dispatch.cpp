#include <fmt/format.h>

#include "cli/run.h"
#include "text/quote.h"

namespace palimbra::cli {

Response dispatch(const failure::Context&, const observe::Logger&, const Request& req) {
  if (req.Op.empty()) {
    return errorResponse("", "INVALID_REQUEST",
                         "request is missing \"op\" (expected one of: translate, generate, validate, version)");
  }
  if (req.Op != "translate" && req.Op != "generate" && req.Op != "validate") {
    return errorResponse(req.Op, "UNKNOWN_OP",
                         fmt::format("unknown op {} (expected one of: translate, generate, validate, version)",
                                     text::Quote(req.Op)));
  }
  if (!req.Config) {
    return errorResponse(req.Op, "INVALID_REQUEST",
                         fmt::format("op {} requires a {} object", text::Quote(req.Op), text::Quote("config")));
  }
  return errorResponse(req.Op, "INTERNAL", fmt::format("op {} is not available in this build", text::Quote(req.Op)));
}

}  // namespace palimbra::cli
