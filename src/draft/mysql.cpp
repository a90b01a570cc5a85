// Drafts from a live MariaDB or MySQL table.

#include <fmt/format.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "ast/ast.h"
#include "ast/ident.h"
#include "config/backend_name.h"
#include "draft/common.h"

namespace palimbra::draft {

namespace {

using failure::Errorf;
using failure::Fail;
template <class T>
using Res = failure::Result<T>;

using Row = std::vector<std::optional<std::string>>;

// SQL NULL and a missing column both read as empty text. Code that must tell NULL apart, such as
// the cardinality lookup in DraftMySQL, tests the optional itself.
std::string cell(const Row& r, size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, so "p%40q" becomes "p@q". A cut or non-hexadecimal escape gives nullopt. So
// does a decoded NUL, because the results are later passed to the client library as C strings,
// which would end there.
std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Owns the connection handle and closes it on destruction. Copying is deleted because two owners
// would close the same handle twice.
class myConn {
 public:
  explicit myConn(MYSQL* c) : c_(c) {}
  ~myConn() { mysql_close(c_); }
  myConn(const myConn&) = delete;
  myConn& operator=(const myConn&) = delete;

  // A prepared statement; every parameter a string, every cell read as text.
  Res<std::vector<Row>> Query(const std::string& sql, const std::vector<std::string>& params) {
    MYSQL_STMT* stmt = mysql_stmt_init(c_);
    if (stmt == nullptr) return Fail(Errorf("mariadb: out of memory"));
    // Closes the statement on every return below. The fail lambda can still read the statement's
    // error, since the result is built before the guard is destroyed.
    std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)> guard(stmt, mysql_stmt_close);
    auto fail = [&]() { return Fail(Errorf("mariadb: {}", mysql_stmt_error(stmt))); };
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) return fail();
    std::vector<MYSQL_BIND> in(params.size());
    std::vector<unsigned long> inLen(params.size());
    // The binds hold raw pointers into params and inLen, so both must stay in place until the
    // statement has executed. That is why the vectors get their full size first and do not grow in
    // the loop.
    for (size_t i = 0; i < params.size(); ++i) {
      std::memset(&in[i], 0, sizeof in[i]);
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(params[i].data());
      in[i].buffer_length = inLen[i] = params[i].size();
      in[i].length = &inLen[i];
    }
    if (!in.empty() && mysql_stmt_bind_param(stmt, in.data()) != 0) return fail();
    if (mysql_stmt_execute(stmt) != 0) return fail();
    std::vector<Row> rows;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // A statement that yields no result set has no metadata. That is a success with no rows, not
    // an error.
    if (meta == nullptr) return rows;
    const unsigned cols = mysql_num_fields(meta);
    mysql_free_result(meta);
    // Longer cells are cut; a cut list of values no longer parses and a cut
    // comment is cut again for the description anyway.
    constexpr size_t kCell = 65536;
    // One fixed buffer per column, reused for every row, so each fetch overwrites the last and the
    // cells have to be copied out before the next one.
    std::vector<std::string> cells(cols, std::string(kCell, '\0'));
    std::vector<unsigned long> len(cols);
    std::vector<my_bool> isNull(cols), truncated(cols);
    std::vector<MYSQL_BIND> out(cols);
    for (unsigned j = 0; j < cols; ++j) {
      std::memset(&out[j], 0, sizeof out[j]);
      out[j].buffer_type = MYSQL_TYPE_STRING;
      out[j].buffer = cells[j].data();
      out[j].buffer_length = kCell;
      out[j].length = &len[j];
      out[j].is_null = &isNull[j];
      out[j].error = &truncated[j];
    }
    if (cols > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0) return fail();
    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error here. A fetch that reports truncated data falls through, and its row is
      // kept with the cells cut.
      if (rc == 1) return fail();
      Row row;
      for (unsigned j = 0; j < cols; ++j) {
        if (isNull[j]) {
          row.emplace_back(std::nullopt);
        } else {
          // len holds the full length of the value even when the buffer was too small, so it has
          // to be capped: a cell of 70000 bytes yields its first 65536.
          row.emplace_back(cells[j].substr(0, std::min<size_t>(len[j], kCell)));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  MYSQL* c_;
};

// Backticks around the name, backticks inside doubled: the server's own
// quoting of an identifier.
std::string backticked(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // The name a`b comes out as `a``b`, so a backtick inside it cannot end the quoting early.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// DATABASE() is the database named when connecting, so the catalogue queries see no table of the
// same name elsewhere.
constexpr const char* kFindTable = R"(
SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?)";

// DraftMySQL reads these columns by position, 0 to 4, so the order of the SELECT list matters.
// Columns without a collation give an empty string, which cannot match the "_ci" test.
constexpr const char* kColumns = R"(
SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, COLUMN_COMMENT, COALESCE(COLLATION_NAME, '')
FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION)";

// Limited to the first column of each index, because a later column cannot be looked up on its
// own. A column that leads several indexes comes back more than once.
constexpr const char* kIndexLeads = R"(
SELECT COLUMN_NAME, CARDINALITY FROM information_schema.STATISTICS
WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND SEQ_IN_INDEX = 1)";

constexpr const char* kChecks = R"(
SELECT CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS
WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = ?)";

}  // namespace

// Splits the string in a fixed order: scheme, user, database, then host and port. Each piece is
// cut out before it is decoded, so an escaped separator does not act as one. User and port may be
// left out; host and database may not.
failure::Result<MySQLTarget> ParseMySQLDSN(std::string_view dsn) {
  constexpr std::string_view kScheme = "mysql://";
  const std::string usage = "--dsn must read mysql://user@host:port/database";
  if (!dsn.starts_with(kScheme)) return Fail(Errorf("{}", usage));
  std::string_view rest = dsn.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail(Errorf("{}; settings after ? are not read", usage));
  }
  MySQLTarget t;
  // The last @ ends the user, so an unescaped @ inside the user name still parses.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    // Tested before decoding: a raw colon means a password follows, while a user name that really
    // contains one can be written with %3A.
    if (user.find(':') != std::string_view::npos) {
      return Fail(Errorf(
          "--dsn holds a password, which a command line shows to every user of the machine: set MYSQL_PWD or put "
          "it in the [client] group of an option file instead"));
    }
    auto u = percentDecoded(user);
    if (!u) return Fail(Errorf("{}", usage));
    t.User = *u;
    rest.remove_prefix(at + 1);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("{}: the database is missing", usage));
  std::string_view hostPort = rest.substr(0, slash);
  auto db = percentDecoded(rest.substr(slash + 1));
  // The database must be a single path segment. Both a second raw slash and an escaped %2F are
  // refused here.
  if (!db || db->empty() || db->find('/') != std::string::npos) {
    return Fail(Errorf("{}: the database is missing", usage));
  }
  t.Database = *db;
  std::string_view host = hostPort, port;
  // Brackets let the host itself contain colons: "[::1]:3307" gives host "::1" and port 3307.
  // After the closing bracket there may be nothing or a colon and the port.
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("{}", usage));
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Errorf("{}", usage));
      port = after.substr(1);
    }
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.empty()) return Fail(Errorf("{}: the host is missing", usage));
  t.Host = std::string(host);
  // Without a port, or with nothing after the colon, t.Port keeps its initial value.
  if (!port.empty()) {
    unsigned p = 0;
    for (char c : port) {
      // Testing p before it grows stops a long run of digits from overflowing: p is at most 65535
      // when multiplied, so it cannot pass 655359. A value such as 65536 leaves the loop and is
      // caught by the range check below.
      if (c < '0' || c > '9' || p > 65535) return Fail(Errorf("{}: the port must be a number", usage));
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return Fail(Errorf("{}: the port must be 1 to 65535", usage));
    t.Port = p;
  }
  return t;
}

failure::Result<Draft> DraftMySQL(const MySQLTarget& target, std::string_view table, const Options& opt) {
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) return Fail(Errorf("cannot connect to MariaDB: out of memory"));
  // Takes ownership straight away, so that each later return closes the handle, a failed
  // connection included. raw stays in use for the calls that need the bare handle.
  myConn conn(raw);
  // The user, password and other settings a person keeps for the command
  // line client serve here too.
  mysql_options(raw, MYSQL_READ_DEFAULT_GROUP, "client");
  mysql_options(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // These options have to be set between mysql_init and mysql_real_connect, because they govern
  // how the connection is made.
  unsigned connectTimeout = 10, readTimeout = 60;
  mysql_options(raw, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(raw, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  // Null when the variable is unset. A null user or password leaves the choice to the option group
  // named above.
  const char* pwd = std::getenv("MYSQL_PWD");
  if (mysql_real_connect(raw, target.Host.c_str(), target.User.empty() ? nullptr : target.User.c_str(), pwd,
                         target.Database.c_str(), target.Port, nullptr, 0) == nullptr) {
    return Fail(Errorf("cannot connect to MariaDB/MySQL: {}", mysql_error(raw)));
  }
  if (mysql_query(raw, "SET SESSION TRANSACTION READ ONLY") != 0) {
    return Fail(Errorf("mariadb: {}", mysql_error(raw)));
  }

  auto found = conn.Query(kFindTable, {std::string(table)});
  if (!found) return Fail(found.error());
  // The catalogue may compare names without regard to case; only an exact
  // match is taken, so the statements below name the table as it is.
  std::string name;
  for (const Row& r : *found) {
    if (cell(r, 0) == table) name = cell(r, 0);
  }
  if (name.empty()) {
    return Fail(Errorf("no table {} in the database {}: names are matched exactly as written", table, target.Database));
  }
  Draft d;
  d.Backend = config::BackendName::MySQL;
  d.Source = name;
  d.Entity = opt.Entity.empty() ? name : opt.Entity;
  Builder b(d);
  if (!ast::ValidIdentPath(d.Source) || d.Source.find('.') != std::string::npos) {
    return Fail(
        Errorf("the table {} has a name that a configuration cannot hold (only ASCII letters, digits and _)", table));
  }

  auto cols = conn.Query(kColumns, {name});
  if (!cols) return Fail(cols.error());
  auto leads = conn.Query(kIndexLeads, {name});
  if (!leads) return Fail(leads.error());
  auto checks = conn.Query(kChecks, {name});
  if (!checks) return Fail(checks.error());
  // A column that leads several indexes keeps the cardinality of the row read last. An empty
  // optional means the index has no statistics, which later leads to reading the table's values
  // instead.
  std::map<std::string, std::optional<double>> indexed;  // leading column -> cardinality
  for (const Row& r : *leads) {
    std::optional<double> card;
    if (r.size() > 1 && r[1]) card = std::strtod(r[1]->c_str(), nullptr);
    indexed[cell(r, 0)] = card;
  }

  columnDrafter drafter(opt, config::Word(d.Backend), b);
  for (const Row& r : *cols) {
    columnInfo c;
    c.name = cell(r, 0);
    const std::string dataType = cell(r, 1), columnType = cell(r, 2), collation = cell(r, 4);
    c.typeText = columnType;
    c.comment = cell(r, 3);
    c.fit = MySQLTypeFit(dataType, columnType);
    c.indexed = indexed.contains(c.name);
    bool isJSON = false, fromCheck = false;
    for (const Row& ch : *checks) {
      const std::string clause = cell(ch, 0);
      // MariaDB keeps JSON columns as text with a validity check.
      if (clause == "json_valid(" + backticked(c.name) + ")") isJSON = true;
      if (c.fit && c.fit->TextLike) {
        if (auto list = CheckInList(clause, c.name)) {
          c.values = *list;
          fromCheck = true;
        }
      }
    }
    // Runs after all the checks have been seen, since they may arrive in any order. It undoes a
    // value list taken from another check, so the column is drafted as JSON and not as text.
    if (isJSON) {
      c.fit.reset();
      c.typeText = "JSON";
      c.values.clear();
      fromCheck = false;
    }
    // A native enum lists its values in the column type itself, as in enum('a','b'), and that list
    // replaces whatever c.values held.
    if (c.fit && c.fit->Type == ast::kEnum) {
      if (auto list = SQLLiteralList(columnType)) c.values = *list;
    }
    // Must come before drafter.Field, which receives this fit. A collation such as
    // utf8mb4_general_ci qualifies by its ending.
    if (c.fit && c.fit->TextLike && collation.ends_with("_ci")) {
      c.fit->CaseInsensitive = true;
    }
    std::optional<DraftField> f = drafter.Field(c);
    if (!f) continue;
    if (fromCheck) b.Note(fmt::format("{}: CHECK list of {} values: enum", c.name, c.values.size()));
    if (f->CaseInsensitive) {
      b.Note(fmt::format("{}: collation {} ignores letter case: caseInsensitive", c.name, collation));
    }
    if (c.fit && c.fit->TextLike && f->Type == ast::kString) {
      // Index statistics first: no read of the table when they already say
      // the column holds too many values.
      std::optional<double> card;
      if (auto it = indexed.find(c.name); it != indexed.end()) card = it->second;
      // With EnumMax 20, a cardinality of 500 leaves the column a string without a query, 12 leads
      // to reading its values, and no cardinality at all also leads to reading them.
      const bool few = card && *card <= opt.EnumMax;
      if (card && !few) {
      } else if (!opt.NoValues) {
        // Identifiers cannot be bound as parameters, hence the quoting. Both limits ask for one
        // more than is allowed: an overlong value arrives visibly too long, and EnumMax + 1 groups
        // show that there are too many without fetching the rest.
        const std::string sql = fmt::format(
            "SELECT LEFT({0}, {1}), COUNT(*) FROM {2} WHERE {0} IS NOT NULL GROUP BY 1 ORDER BY 1 LIMIT {3}",
            backticked(c.name), kMaxEnumValueBytes + 1, backticked(name), opt.EnumMax + 1);
        auto rows = conn.Query(sql, {});
        if (!rows) return Fail(rows.error());
        valueGroups g;
        for (const Row& v : *rows) {
          g.groups.emplace_back(cell(v, 0), std::strtoull(cell(v, 1).c_str(), nullptr, 10));
        }
        // Saved beforehand because EnumFromGroups is handed the field to work on, and the note
        // concerns the flag as it stood before.
        const bool wasCI = f->CaseInsensitive;
        drafter.EnumFromGroups(*f, c, g);
        if (wasCI && f->Type == ast::kEnum) {
          b.Note(
              fmt::format("{}: an enum on a case-ignoring collation also matches its values in other cases", c.name));
        }
      } else if (few) {
        b.Note(fmt::format("{}: about {} distinct values by the index statistics: left a string (--no-values)", c.name,
                           GroupDigits(static_cast<uint64_t>(*card))));
      }
    }
    b.Add(std::move(*f), c.name);
  }
  return d;
}

}  // namespace palimbra::draft
