/*
 * Carries one request from the command line to an exit status. Main fills a cliOptions through
 * parseFlags, then either hands over to serve or calls run, which reads the bytes and passes them
 * to answer. There they are decoded, given a logger and a deadline, handled, and written out in
 * pieces by write. The status is 0 for a successful response, 1 for a response that reports
 * failure, and 2 when the process itself failed, such as on bad flags, an unreadable request or an
 * unwritten answer. Failures to write are reported from errno, so it is cleared before each
 * attempt.
 */
#include "cli/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/logging.h"
#include "gen/gen.h"
#include "text/quote.h"

namespace palimbra::cli {

// A missing lookup function, an unset variable and a variable set to nothing all come back as the
// empty string, so callers cannot tell them apart.
std::string cliOptions::lookupEnv(std::string_view name) const {
  if (!env) return std::string();
  return env(name).value_or(std::string());
}

namespace {

// One row serves both lookup and usage text; `type` stays empty for booleans, which print no
// argument word. A new row also needs its own branch in parseFlags, or the flag is accepted and
// has no effect.
struct FlagDef {
  std::string_view name;
  bool boolean;
  std::string_view type;
  std::string_view help;
};

// Sorted by name: the usage lists them in this order.
constexpr FlagDef kFlags[] = {
    {"concurrency", false, "int",
     "with --serve: requests answered at once; reading pauses beyond it (default: four per processor, at least 4)"},
    {"log-level", false, "string",
     "structured JSON diagnostics on stderr: off | error | warn | info | debug (default off; also settable with "
     "PALIMBRA_LOG_LEVEL or the request's options.logLevel)"},
    {"pretty", true, "", "indent the JSON response (for humans; SDKs do not set this)"},
    {"request", false, "string", "read the JSON request from this file instead of stdin"},
    {"serve", true, "",
     "answer request envelopes, one JSON line each on stdin, with response envelopes, one line each on stdout, "
     "until the end of stdin"},
    {"version", true, "", "print the binary version and exit"},
};

void PrintUsage(Sink& err) {
  std::string u = "Usage of palimbra:\n";
  for (const FlagDef& f : kFlags) {
    u += fmt::format("  -{}", f.name);
    if (!f.type.empty()) u += fmt::format(" {}", f.type);
    u += fmt::format("\n    \t{}\n", f.help);
  }
  err.Write(u);
}

// The system's error text as the platform's own tools print it: "no such
// file or directory".
std::string ErrnoText(int e) {
  // Lowers an ASCII capital by adding 32, so 'N' (78) becomes 'n' (110). Text whose second
  // character is also a capital keeps its first one, since it starts with an acronym.
  std::string t = std::strerror(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] += 32;
  return t;
}

// The caller learns of an unwritten answer only from the exit status, so a
// failed write of standard output is a process-level failure.
int WriteFailed(Sink& err) {
  // EIO stands in when the sink failed without setting errno; otherwise the text would describe
  // error 0. This relies on the caller having cleared errno just before the write.
  err.Write("palimbra: cannot write response: write /dev/stdout: " + ErrnoText(errno ? errno : EIO) + "\n");
  return 2;
}

// Accepts digits only, with no sign or spaces; "0012" gives 12. The limit of nine characters keeps
// the result at or below 999999999, so the sum cannot overflow and the value also fits an int.
std::optional<int64_t> ParseCount(std::string_view v) {
  if (v.empty() || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::optional<int> parseFlags(const std::vector<std::string>& args, cliOptions& opts, Sink& out, Sink& err) {
  // Acted on only after the loop, so a bad flag after -version still fails with 2, and a later
  // -version=false cancels it. Help, by contrast, returns as soon as it is met.
  bool show_version = false;
  auto fail = [&](const std::string& msg) {
    err.Write(msg + "\n");
    PrintUsage(err);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view body = a.substr(dashes);
    // Turns away forms such as "---x" and "-=x", which have no usable name after one or two
    // dashes.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-request=a=b" yields the name "request" and the value "a=b".
    // "-request=" yields a present but empty value, so the next argument is not consumed for it.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      PrintUsage(err);
      return 0;
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (f.name == name) def = &f;
    }
    if (def == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    // A boolean takes a value only through '='. In "-pretty false" the flag is set to true, and
    // "false" is then the first non-flag argument, which ends parsing.
    if (def->boolean) {
      bool b = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed)
          return fail(fmt::format("invalid boolean value {} for -{}: parse error", text::Quote(*value), name));
        b = *parsed;
      }
      if (name == "pretty") opts.pretty = b;
      if (name == "serve") opts.serve = b;
      if (name == "version") show_version = b;
      continue;
    }
    std::string v;
    if (value) {
      v = std::string(*value);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even when it begins with a dash: "-request
      // -pretty" names a file called "-pretty". Advancing i keeps it from being parsed again as a
      // flag.
      v = args[++i];
    } else {
      return fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (name == "request") opts.requestPath = v;
    if (name == "log-level") opts.logLevel = v;
    if (name == "concurrency") {
      auto n = ParseCount(v);
      // An explicit 0 is refused here, although 0 in opts.concurrency means the machine's default;
      // leaving the flag out is how to ask for that.
      if (!n || *n < 1 || *n > kMaxConcurrency) {
        return fail(fmt::format("invalid value {} for flag -{}: expected a whole number from 1 to {}", text::Quote(v),
                                name, kMaxConcurrency));
      }
      opts.concurrency = static_cast<int>(*n);
    }
  }
  // Comes before the checks on combined flags, so -version answers even beside a pair that would
  // be rejected below.
  if (show_version) {
    errno = 0;
    if (!out.Write(std::string(kProgramVersion) + "\n")) return WriteFailed(err);
    return 0;
  }
  if (opts.serve && opts.pretty) return fail("-pretty cannot be used with -serve: every response envelope is one line");
  if (opts.serve && !opts.requestPath.empty())
    return fail("-request cannot be used with -serve: request envelopes are read from stdin");
  return std::nullopt;
}

// The temporary copy selects the rvalue overload, which empties what it writes while the caller's
// response stays intact.
int write(Sink& out, Sink& err, bool pretty, const Response& resp) { return write(out, err, pretty, Response(resp)); }

int write(Sink& out, Sink& err, bool pretty, Response&& resp, size_t pieceBytes) {
  // Read before the move, because streaming releases the response's parts and the exit status
  // still needs this flag.
  const bool success = resp.Success;
  bool written = false;
  bool failed = false;
  auto encoded = streamResponse(
      std::move(resp), pretty,
      [&](std::string&& chunk) {
        written = true;
        errno = 0;
        failed = !out.Write(chunk);
        return !failed;
      },
      pieceBytes);
  // Tested before the encoder's own result: a refused piece also stops the encoding, and the cause
  // to report is then the output, not the response.
  if (failed) return WriteFailed(err);
  if (!encoded) {
    err.Write("palimbra: cannot encode response: " + encoded.error().message() + "\n");
    // Part of the response is already out; nothing valid can follow it.
    if (written) return 2;
    errno = 0;
    // Nothing has gone out yet, so a fixed minimal response can still be sent. The status is 2
    // even when this write succeeds.
    if (!out.Write(fmt::format(
            "{{\"success\":false,\"protocol\":{},\"code\":{},\"message\":\"response could not be encoded\"}}\n",
            text::Quote(kProtocolVersion), text::Quote(outcome::Word(outcome::Code::Internal)))))
      return WriteFailed(err);
    return 2;
  }
  return success ? 0 : 1;
}

Response handle(const failure::Context& ctx, const observe::Logger& log, Request& req, const engine::Factory& engines) {
  const OpText op(req.Op);
  // The handshake is answered here without touching `engines`; any other op text, known or not,
  // goes on to dispatch.
  if (op == Op::Version) {
    log.Log(observe::Level::Debug, "handshake answered",
            {observe::Str("component", "cli"), observe::Str("operation", Word(Op::Version))});
    Response r;
    r.Success = true;
    r.Op = Word(Op::Version);
    r.Version = std::string(kProgramVersion);
    r.Backends = gen::DefaultRegistry().Backends();
    return r;
  }
  return dispatch(ctx, log, req, op, engines);
}

namespace {

// Reads at most limit+1 bytes so an oversized request is detected without
// holding more than one byte beyond the limit.
bool ReadLimited(Source& in, std::string& buf, size_t limit) {
  buf.clear();
  // A file of known size is read into one allocation of its size; growing
  // by doubling would hold up to three times the request while it copies.
  // Bytes go straight into the buffer: a chunk on the stack between the
  // source and the buffer cost two page faults of its own on every start.
  if (size_t hint = in.SizeHint(); hint > 0) {
    buf.reserve(std::min(hint, limit) + 1);
  } else {
    buf.reserve(std::min<size_t>(16384, limit + 1));
  }
  while (buf.size() <= limit) {
    // Growth is capped at limit + 1. As size is at most limit here, that always leaves room for at
    // least one byte; a read of zero bytes would look like the end of input. With a correct size
    // hint of 1000 the buffer holds at least 1001, so the read that finds the end needs no growth.
    if (buf.size() == buf.capacity()) buf.reserve(std::min(limit + 1, 2 * buf.capacity()));
    const size_t have = buf.size();
    const size_t room = std::min(buf.capacity(), limit + 1) - have;
    ssize_t got = 0;
    buf.resize_and_overwrite(have + room, [&](char* p, size_t) {
      got = in.Read(p + have, room);
      // A failed read returns a negative count, clamped to 0 so the string keeps its earlier
      // length; the error is then seen through `got`.
      return have + static_cast<size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) return false;
    if (got == 0) break;
  }
  return true;
}

// Closes the request file when the cycle ends, however it ends.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int run(const cliOptions& opts, Source& in, Sink& out, Sink& err) {
  FdCloser file;
  FdSource file_source(-1);
  Source* src = &in;
  if (!opts.requestPath.empty()) {
    file.fd = ::open(opts.requestPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
      err.Write("palimbra: cannot read request file: open " + opts.requestPath + ": " + ErrnoText(errno) + "\n");
      return 2;
    }
    file_source = FdSource(file.fd);
    src = &file_source;
  }
  std::string buf;
  errno = 0;
  // An oversized request is not a read failure: it arrives with limit + 1 bytes and goes on to
  // answer, which rejects it with a proper response and status 1.
  if (!ReadLimited(*src, buf, kMaxRequestBytes)) {
    const std::string& name = opts.requestPath.empty() ? std::string("/dev/stdin") : opts.requestPath;
    err.Write("palimbra: cannot read request: read " + name + ": " + ErrnoText(errno ? errno : EIO) + "\n");
    return 2;
  }
  return answer(opts, std::move(buf), out, err);
}

int answer(const cliOptions& opts, std::string&& bytes, Sink& out, Sink& err, std::vector<observe::Attr> logAttrs) {
  if (bytes.size() > kMaxRequestBytes) {
    return write(out, err, opts.pretty,
                 errorResponse("", outcome::Code::InvalidRequest,
                               fmt::format("request exceeds the {} byte limit", kMaxRequestBytes)));
  }
  auto decoded = decodeRequest(std::move(bytes));
  if (auto* r = std::get_if<Response>(&decoded)) return write(out, err, opts.pretty, std::move(*r));
  Request& req = std::get<Request>(decoded);

  // Resolved only after decoding, because the request's own options are one of the three inputs. A
  // level that does not resolve is answered as an invalid request before any work starts.
  auto level = resolveLogLevel(opts.logLevel, opts.lookupEnv("PALIMBRA_LOG_LEVEL"), req.Opts.LogLevel);
  if (!level)
    return write(out, err, opts.pretty, errorResponse(req.Op, outcome::Code::InvalidRequest, level.error().message()));
  observe::Logger log = discardLogger();
  if (*level != observe::Level::Off) {
    log = newLogger(&err, *level, kProgramVersion);
    if (!logAttrs.empty()) log = log.With(std::move(logAttrs));
    std::string rid = sanitizeRequestID(req.Opts.RequestId);
    if (!rid.empty()) log = log.With({observe::Str("request_id", rid)});
  }
  // A missing, zero or negative timeout becomes 60000 ms, one minute. The cap below is 2^40 ms,
  // close to 35 years.
  int64_t timeout = req.Opts.TimeoutMs < 1 ? 60000 : req.Opts.TimeoutMs;
  // Far-future deadlines are capped so the clock arithmetic cannot overflow.
  timeout = std::min<int64_t>(timeout, int64_t{1} << 40);
  failure::Context ctx = failure::Context::WithTimeout(std::chrono::milliseconds(timeout));
  // The response must own or share whatever it still needs, as ExplainFrom does with its
  // configuration, since req is emptied before the response is written.
  Response resp = handle(ctx, log, req, opts.engines);
  // The request (its tree, scope and configuration) is not needed to write
  // the answer; for a large request that is most of the memory held.
  req = Request();
  return write(out, err, opts.pretty, std::move(resp), opts.serve ? kResponseChunkBytes : kOneShotPieceBytes);
}

int Main(const std::vector<std::string>& args, Source& in, Sink& out, Sink& err, EnvLookup env, engine::Factory engines,
         bool process) {
  cliOptions opts;
  opts.process = process;
  opts.env = std::move(env);
  opts.engines = std::move(engines);
  // A returned status, 0 included, ends the program here; only nullopt lets it go on to read
  // input.
  if (auto status = parseFlags(args, opts, out, err)) return *status;
  if (opts.serve) return serve(opts, in, out, err);
  return run(opts, in, out, err);
}

int write(std::ostream& out, std::ostream& err, bool pretty, const Response& resp) {
  StreamSink o(out), e(err);
  return write(o, e, pretty, resp);
}

// Leaves `process` at its default of false, so a caller using streams keeps its own signal
// handling even with -serve.
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err, EnvLookup env,
         engine::Factory engines) {
  StreamSource src(in);
  StreamSink o(out), e(err);
  return Main(args, src, o, e, std::move(env), std::move(engines));
}

}  // namespace palimbra::cli
