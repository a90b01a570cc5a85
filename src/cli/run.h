// The request cycle: flags, reading, decoding, dispatch and writing.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io.h"
#include "cli/op.h"
#include "cli/protocol.h"
#include "engine/engine.h"
#include "failure/context.h"
#include "observe/logger.h"

namespace palimbra::cli {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The most requests a service process answers at once.
inline constexpr int kMaxConcurrency = 1024;

struct cliOptions {
  std::string requestPath;
  bool pretty = false;
  std::string logLevel;
  EnvLookup env;
  engine::Factory engines;  // engine::New when empty
  bool serve = false;
  int concurrency = 0;  // with serve; 0 picks a default for the machine
  // Set by the program's entry, never by tests: with serve, the process
  // owns its signals (SIGTERM and SIGINT end the input) and ends at once
  // when standard output fails.
  bool process = false;

  std::string lookupEnv(std::string_view name) const;
};

// Parses the command line (without the program name). Returns the exit
// status when the program must stop right away (help, --version, bad flags),
// having written what it had to say.
std::optional<int> parseFlags(const std::vector<std::string>& args, cliOptions& opts, Sink& out, Sink& err);

int run(const cliOptions& opts, Source& in, Sink& out, Sink& err);

// Everything after reading: the answer to one request's bytes written to
// `out` (exactly what the one-shot program writes to standard output) and
// its exit status. `logAttrs` follow the logger's fixed attributes.
int answer(const cliOptions& opts, std::string&& bytes, Sink& out, Sink& err, std::vector<observe::Attr> logAttrs = {});

// The service mode: request envelopes on `in`, one per line, answered with
// response envelopes on `out` as each request finishes (serve.cpp).
int serve(const cliOptions& opts, Source& in, Sink& out, Sink& err);

// Answers the handshake or hands the request to dispatch. `engines` builds
// the engine of a request; engine::New when empty. The request's scope is
// given up to the answer (a scope of many keys is most of a request), the
// rest is left as it was.
Response handle(const failure::Context& ctx, const observe::Logger& log, Request& req,
                const engine::Factory& engines = {});

// Operation dispatch for every op but version. `op` is the request's op,
// read once by the caller; the scope is given up as by handle.
Response dispatch(const failure::Context& ctx, const observe::Logger& log, Request& req, const OpText& op,
                  const engine::Factory& engines = {});

// Writes the response and returns the exit status.
int write(Sink& out, Sink& err, bool pretty, const Response& resp);
// The same, releasing the response's parts as they are written, in pieces
// of about `pieceBytes` (see streamResponse).
int write(Sink& out, Sink& err, bool pretty, Response&& resp, size_t pieceBytes = kResponseChunkBytes);
int write(std::ostream& out, std::ostream& err, bool pretty, const Response& resp);

// Process entry: runs the whole program on the given arguments.
// `engines` builds the engine of a request (engine::New when empty).
int Main(const std::vector<std::string>& args, Source& in, Sink& out, Sink& err, EnvLookup env,
         engine::Factory engines = {}, bool process = false);
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err, EnvLookup env,
         engine::Factory engines = {});

}  // namespace palimbra::cli
