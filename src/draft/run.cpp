/*
 * Turns the drafter's arguments into a configuration text, or into a message and an exit status.
 * The arguments are parsed into one command, whose back end decides which flags are required and
 * which reader runs: the SQL readers get a connection target, the Mongo and search readers the
 * text of a file loaded here. Whichever reader ran, its draft goes through the same rendering
 * step. A bad command line ends with the usage text and status 2, a failed source or rendering
 * with status 1, and `out` gains text only on status 0.
 */
#include "draft/run.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "config/accessors.h"
#include "config/backend_name.h"
#include "draft/servers.h"
#include "draft/sources.h"
#include "text/quote.h"

namespace palimbra::draft {

namespace {

// A sample or mapping larger than this is not read.
constexpr std::streamoff kMaxFileBytes = 256 << 20;

constexpr const char* kUsage =
    "usage:\n"
    "  palimbra-draft sql --dsn CONNINFO --table [schema.]table\n"
    "  palimbra-draft mysql --dsn mysql://user@host:port/database --table table\n"
    "  palimbra-draft mongo --sample FILE --collection NAME\n"
    "  palimbra-draft elasticsearch|opensearch --mapping FILE --index NAME\n"
    "common flags: --entity NAME, --enum-max N (default 20), --no-values\n"
    "passwords: PGPASSWORD or ~/.pgpass; MYSQL_PWD or the [client] group of an option file\n";

// One parsed command line. Flags are keyed by name with the leading dashes, as in "--dsn", and an
// optional flag that was not given has no entry.
struct command {
  std::string source;
  config::BackendName backend = config::BackendName::SQL;
  std::map<std::string, std::string> flags;
  bool noValues = false;
};

// Flags that take a value, by source; the common ones go with every source.
std::vector<std::string> flagsOf(config::BackendName source) {
  switch (source) {
    case config::BackendName::SQL:
    case config::BackendName::MySQL:
      return {"--dsn", "--table"};
    case config::BackendName::Mongo:
      return {"--sample", "--collection"};
    case config::BackendName::Elasticsearch:
    case config::BackendName::OpenSearch:
      return {"--mapping", "--index"};
  }
  // Reached only by a back end without a case above, which then has no flags of its own and none
  // required.
  return {};
}

std::optional<std::string> parse(const std::vector<std::string>& args, command& c) {
  if (args.empty()) return "no source named";
  c.source = args[0];
  auto known = config::ParseBackendName(c.source);
  if (!known)
    return fmt::format("unknown source {}: name one of {}", text::QuoteClipped(c.source),
                       fmt::join(config::kBackendNameWords, ", "));
  c.backend = *known;
  std::vector<std::string> valued = flagsOf(c.backend);
  valued.insert(valued.end(), {"--entity", "--enum-max"});
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--no-values") {
      c.noValues = true;
      continue;
    }
    std::string value;
    bool inline_ = false;
    // Splits at the first equals sign only, so "--dsn=host=db" yields the value "host=db". As
    // --no-values was matched whole before this, --no-values=1 is reported as an unknown flag.
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_ = true;
    }
    if (std::find(valued.begin(), valued.end(), a) == valued.end()) {
      // Never echo the argument: it may be a mistyped connection string.
      return fmt::format("unknown flag at position {} for {}", i + 1, c.source);
    }
    if (!inline_) {
      if (i + 1 >= args.size()) return fmt::format("{} needs a value", a);
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    c.flags[a] = value;
  }
  // Checked after the whole line is read, so flags may come in any order. An empty value, as in
  // --table=, counts as missing.
  for (const std::string& need : flagsOf(c.backend)) {
    if (!c.flags.contains(need) || c.flags[need].empty()) return fmt::format("{} is required", need);
  }
  return std::nullopt;
}

std::optional<std::string> readFile(const std::string& path, std::string& out) {
  std::error_code ec;
  // Opening a pipe can block and its size cannot be found by seeking, so it is turned away first.
  // A missing path goes on to the open below, which reports it.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    return "cannot be read: it is not a regular file";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be opened";
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, so the sign is checked before the size is cast to an unsigned type
  // for the resize.
  std::streamoff size = in.tellg();
  if (size < 0) return "cannot be read";
  if (size > kMaxFileBytes) return fmt::format("is larger than {} MiB", kMaxFileBytes >> 20);
  in.seekg(0);
  out.resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(out.data(), size)) return "cannot be read";
  return std::nullopt;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  // Help is recognised only as the sole argument; after a source name, --help is an unknown flag.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out += kUsage;
    return kExitDraft;
  }
  auto usage = [&](std::string_view msg) {
    err += fmt::format("palimbra-draft: {}\n{}", msg, kUsage);
    return kExitUsage;
  };
  auto failed = [&](std::string_view msg) {
    err += fmt::format("palimbra-draft: {}\n", msg);
    return kExitSource;
  };
  command c;
  if (auto bad = parse(args, c)) return usage(*bad);
  Options opt;
  if (auto it = c.flags.find("--entity"); it != c.flags.end()) {
    if (it->second.find_first_not_of(" \t\r\n") == std::string::npos) return usage("--entity must not be blank");
    opt.Entity = it->second;
  }
  opt.NoValues = c.noValues;
  if (auto it = c.flags.find("--enum-max"); it != c.flags.end()) {
    int n = -1;
    const std::string& s = it->second;
    // from_chars stops at the first character that is no digit, so "20x" reads 20 and is refused
    // because p is not at the end. An empty or overflowing value is refused through ec, and "-5"
    // by the range check.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n < 0 || n > 1000) {
      return usage("--enum-max must be a whole number from 0 to 1000");
    }
    opt.EnumMax = n;
  }

  // Starts as an error, so a back end without a case below ends with status 1 instead of an empty
  // draft.
  failure::Result<Draft> d = failure::Fail(failure::Errorf("no source"));
  switch (c.backend) {
    case config::BackendName::SQL: {
      // A refused connection string is a usage error with status 2; a failure while reading the
      // table is reported after the switch with status 1.
      if (auto st = CheckPostgresDSN(c.flags["--dsn"]); !st) return usage(st.error().message());
      d = DraftPostgres(c.flags["--dsn"], c.flags["--table"], opt);
      break;
    }
    case config::BackendName::MySQL: {
      auto target = ParseMySQLDSN(c.flags["--dsn"]);
      if (!target) return usage(target.error().message());
      d = DraftMySQL(*target, c.flags["--table"], opt);
      break;
    }
    case config::BackendName::Mongo: {
      std::string text;
      const std::string& path = c.flags["--sample"];
      if (auto bad = readFile(path, text)) return failed(fmt::format("{}: {}", path, *bad));
      d = DraftMongo(text, path, c.flags["--collection"], opt);
      break;
    }
    case config::BackendName::Elasticsearch:
    case config::BackendName::OpenSearch: {
      const std::string& index = c.flags["--index"];
      // Tested before the mapping file is read, so a bad name is reported even when the file is
      // missing too.
      if (!config::ValidESIndexName(index)) {
        return usage("--index must be an index name (lower-case letters, digits, -, _, . and +)");
      }
      std::string text;
      const std::string& path = c.flags["--mapping"];
      if (auto bad = readFile(path, text)) return failed(fmt::format("{}: {}", path, *bad));
      d = DraftSearch(text, path, c.backend, index, opt);
      break;
    }
  }
  if (!d) return failed(d.error().message());
  auto text = Render(*d);
  if (!text) return failed(text.error().message());
  // Notes are written only once rendering has succeeded, and they leave the status at 0.
  for (const std::string& n : d->Notes) err += n + "\n";
  out += *text;
  return kExitDraft;
}

}  // namespace palimbra::draft
