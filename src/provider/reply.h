// Internal to the provider subsystem: how each wire dialect reads the body
// of an answer. They are apart from the clients so that a reply can be read
// without an exchange, by the subsystem's tests and by the fuzz targets that
// feed them hostile bodies.
#pragma once

#include <string>
#include <string_view>

#include "failure/error.h"
#include "observe/event.h"
#include "provider/errors.h"
#include "provider/http.h"
#include "provider/provider.h"

namespace palimbra::provider {

// The reply in a 2xx chat-completions answer, or the ProviderError built by
// `f` for one that is unreadable, reports an error, has no choice or was cut
// short. Token counts and the finish reason go into `ev` either way.
failure::Result<ModelReply> readChatReply(const Failer& f, const HTTPResponse& resp, observe::Event& ev);

// The parameter a 400 chat-completions answer refuses as unsupported for
// this model, when it is one the client can do without ("temperature") or
// rename ("max_tokens"); empty otherwise.
std::string refusedParameter(std::string_view body);

// The reply in a 2xx messages answer: the text blocks joined, or the
// ProviderError built by `f` for one that is unreadable, reports an error,
// was refused or cut short, or holds no text. Token counts and the stop
// reason go into `ev` either way. With `toolInput` (the request forced the
// query-tree tool) the first tool_use block's input, written as compact
// JSON, is the reply instead, whatever text came with it.
failure::Result<ModelReply> readAnthropicReply(const Failer& f, const HTTPResponse& resp, observe::Event& ev,
                                               bool toolInput = false);

}  // namespace palimbra::provider
