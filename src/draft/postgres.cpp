// Drafts from a live PostgreSQL table.

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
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

std::string trimmed(const char* s) {
  // A null pointer becomes empty text. libpq ends its messages with a newline, which would
  // otherwise break the error line built around it.
  std::string out = s == nullptr ? "" : s;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Owns the connection and finishes it on destruction. Copying is deleted because a second owner
// would finish it again.
class pgConn {
 public:
  explicit pgConn(PGconn* c) : c_(c) {}
  ~pgConn() { PQfinish(c_); }
  pgConn(const pgConn&) = delete;
  pgConn& operator=(const pgConn&) = delete;

  // Catalogue queries: the names travel as parameters, never in the text.
  Res<std::vector<Row>> Query(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    // Holds borrowed pointers into params, which has to outlive the call. A nullopt becomes a null
    // pointer, which libpq sends as SQL NULL; kFindTable uses that to mean that no schema was
    // given.
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // No parameter types are passed, so the server infers them from the casts in the SQL, such as
    // $1::oid. The final 0 asks for results as text, which is why numbers are parsed from strings
    // later.
    PGresult* r =
        PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(r, PQclear);
    const ExecStatusType st = PQresultStatus(r);
    // A null result from libpq also ends here, because PQresultStatus reports it as a fatal error.
    // PGRES_COMMAND_OK covers statements such as SET, which succeed with no rows.
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      return Fail(Errorf("postgres: {}", trimmed(PQresultErrorMessage(r))));
    }
    std::vector<Row> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      Row row;
      for (int j = 0; j < PQnfields(r); ++j) {
        if (PQgetisnull(r, i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // A name quoted by the server's client library, for the one statement
  // that must name the table and a column.
  Res<std::string> Ident(const std::string& name) {
    // The returned text already includes the surrounding double quotes. libpq allocates it, so it
    // is copied into a string and then released with PQfreemem.
    char* q = PQescapeIdentifier(c_, name.c_str(), name.size());
    if (q == nullptr) return Fail(Errorf("postgres: {}", trimmed(PQerrorMessage(c_))));
    std::string out = q;
    PQfreemem(q);
    return out;
  }

 private:
  PGconn* c_;
};

std::string cell(const Row& r, size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); }

// With a null $2 the search path decides which table is meant; otherwise the schema must match
// exactly. The relkind letters admit ordinary and partitioned tables, views, materialized views
// and foreign tables, but not indexes or sequences.
constexpr const char* kFindTable = R"(
SELECT c.oid::text, n.nspname, c.relname, c.reltuples::float8::text
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relname = $1 AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
  AND CASE WHEN $2::text IS NULL THEN pg_catalog.pg_table_is_visible(c.oid) ELSE n.nspname = $2 END)";

// A domain is read as its base type.
constexpr const char* kColumns = R"(
SELECT a.attname, a.attnum::text, pg_catalog.format_type(a.atttypid, a.atttypmod),
       t.typname, t.typtype, t.typcategory, t.oid::text,
       et.typname, et.typtype, et.oid::text,
       pg_catalog.col_description(a.attrelid, a.attnum)
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_type d ON d.oid = a.atttypid
JOIN pg_catalog.pg_type t ON t.oid = CASE WHEN d.typtype = 'd' THEN d.typbasetype ELSE d.oid END
LEFT JOIN pg_catalog.pg_type et ON t.typcategory = 'A' AND et.oid = t.typelem
WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum)";

// enumsortorder gives the labels in the order the type defines, which need not be alphabetical.
constexpr const char* kEnumValues = R"(
SELECT enumlabel FROM pg_catalog.pg_enum WHERE enumtypid = $1::oid ORDER BY enumsortorder)";

// indkey is zero-based; 0 there is an expression, which leads with no column.
constexpr const char* kIndexLeads = R"(
SELECT DISTINCT i.indkey[0]::text FROM pg_catalog.pg_index i WHERE i.indrelid = $1::oid)";

// Limited to checks on exactly one column, since a condition over two columns does not give a list
// of values for either. conkey holds column numbers, so the result is matched by attnum and not by
// name.
constexpr const char* kChecks = R"(
SELECT c.conkey[1]::text, pg_catalog.pg_get_constraintdef(c.oid)
FROM pg_catalog.pg_constraint c
WHERE c.conrelid = $1::oid AND c.contype = 'c' AND pg_catalog.array_length(c.conkey, 1) = 1)";

constexpr const char* kStats = R"(
SELECT s.n_distinct::text FROM pg_catalog.pg_stats s
WHERE s.schemaname = $1 AND s.tablename = $2 AND s.attname = $3)";

// PostgreSQL folds unquoted names to lower case, so a name with a capital letter is reachable only
// when quoted. DraftPostgres sets QuoteIdentifiers from this.
bool hasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

failure::Status CheckPostgresDSN(std::string_view dsn) {
  char* err = nullptr;
  // Letting libpq parse the string covers both the key=value and the URI form, so a password is
  // found in either. The temporary string lives until the call returns, and the parsed options are
  // separate memory that is freed below.
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) {
    return Fail(Errorf("--dsn is not a PostgreSQL connection string (key=value pairs or a postgresql:// URI)"));
  }
  bool password = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // An empty password setting does not count as one.
    if (std::string_view(o->keyword) == "password" && o->val != nullptr && o->val[0] != '\0') password = true;
  }
  PQconninfoFree(opts);
  if (password) {
    return Fail(
        Errorf("--dsn holds a password, which a command line shows to every user of the machine: set PGPASSWORD "
               "or use ~/.pgpass instead"));
  }
  return {};
}

failure::Result<Draft> DraftPostgres(std::string_view dsn, std::string_view table, const Options& opt) {
  // A connection timeout unless the string sets its own (later keywords win).
  const std::string dsnText(dsn);
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* vals[] = {"10", dsnText.c_str(), nullptr};
  // The last argument makes libpq expand dbname as a whole connection string. Its settings come
  // after connect_timeout in the list, so a timeout given there replaces the 10 seconds.
  PGconn* raw = PQconnectdbParams(keys, vals, 1);
  if (raw == nullptr) return Fail(Errorf("cannot connect to PostgreSQL: out of memory"));
  // Wrapped before the status is tested, because libpq returns a connection object even when
  // connecting failed and it still has to be finished.
  pgConn conn(raw);
  if (PQstatus(raw) != CONNECTION_OK) {
    return Fail(Errorf("cannot connect to PostgreSQL: {}", trimmed(PQerrorMessage(raw))));
  }
  // The drafter only reads; a slow catalogue must not hold it forever.
  if (auto r = conn.Query("SET default_transaction_read_only = on", {}); !r) return Fail(r.error());
  if (auto r = conn.Query("SET statement_timeout = '60s'", {}); !r) return Fail(r.error());

  std::optional<std::string> schema;
  std::string name(table);
  // Splits at the first dot: "app.users" looks for users in the schema app, while "users" leaves
  // the schema empty and uses the search path.
  if (size_t dot = name.find('.'); dot != std::string::npos) {
    schema = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  auto found = conn.Query(kFindTable, {name, schema});
  if (!found) return Fail(found.error());
  if (found->empty()) {
    return Fail(Errorf("no table {} {}: names are matched exactly as written, letter case included", table,
                       schema ? "in that schema" : "on the search path"));
  }
  const Row& t = found->front();
  const std::string oid = cell(t, 0), nsp = cell(t, 1), rel = cell(t, 2);
  // The planner's estimate of the row count, not an exact count. It serves to turn a relative
  // n_distinct into a number, and is ignored there unless it is positive.
  const double reltuples = std::strtod(cell(t, 3).c_str(), nullptr);

  Draft d;
  d.Backend = config::BackendName::SQL;
  d.Source = nsp + "." + rel;
  d.Entity = opt.Entity.empty() ? rel : opt.Entity;
  Builder b(d);
  if (!ast::ValidIdentPath(d.Source)) {
    return Fail(Errorf("the table {} has a name that a configuration cannot hold (only ASCII letters, digits and _)",
                       d.Source));
  }
  d.QuoteIdentifiers = hasUpper(d.Source);

  auto cols = conn.Query(kColumns, {oid});
  if (!cols) return Fail(cols.error());
  auto leads = conn.Query(kIndexLeads, {oid});
  if (!leads) return Fail(leads.error());
  auto checks = conn.Query(kChecks, {oid});
  if (!checks) return Fail(checks.error());
  // Both maps are keyed by the column number as text, because the index and constraint catalogues
  // refer to columns by number. The 0 that stands for an expression matches no column, since
  // kColumns returns numbers above 0.
  std::map<std::string, bool> indexed;
  for (const Row& r : *leads) indexed[cell(r, 0)] = true;
  std::map<std::string, std::string> checkByNum;
  for (const Row& r : *checks) checkByNum[cell(r, 0)] += cell(r, 1);

  columnDrafter drafter(opt, config::Word(d.Backend), b);
  for (const Row& r : *cols) {
    columnInfo c;
    c.name = cell(r, 0);
    const std::string attnum = cell(r, 1);
    c.typeText = cell(r, 2);
    const std::string typname = cell(r, 3), typtype = cell(r, 4), category = cell(r, 5), typoid = cell(r, 6);
    c.comment = cell(r, 10);
    c.indexed = indexed.contains(attnum);
    std::string enumOid;
    // For an array the element type decides the fit. An array of enums is typed as strings but
    // still takes the labels of its element type, fetched below through enumOid.
    if (category == "A") {
      c.isArray = true;
      const std::string etype = cell(r, 7), etypt = cell(r, 8);
      if (etypt == "e") {
        c.fit = ColumnFit();
        c.fit->Type = ast::kString;
        enumOid = cell(r, 9);
      } else {
        c.fit = PostgresTypeFit(etype);
      }
    } else if (typtype == "e") {
      c.fit = ColumnFit();
      c.fit->Type = ast::kEnum;
      enumOid = typoid;
    } else {
      c.fit = PostgresTypeFit(typname);
    }
    if (!enumOid.empty()) {
      auto labels = conn.Query(kEnumValues, {enumOid});
      if (!labels) return Fail(labels.error());
      for (const Row& l : *labels) c.values.push_back(cell(l, 0));
    }
    bool fromCheck = false;
    // A check list is used for scalar text columns alone. It has to be in place before
    // drafter.Field, which receives c with its values.
    if (c.fit && c.fit->TextLike && !c.isArray) {
      if (auto it = checkByNum.find(attnum); it != checkByNum.end()) {
        if (auto list = CheckInList(it->second, c.name)) {
          c.values = *list;
          fromCheck = true;
        }
      }
    }
    std::optional<DraftField> f = drafter.Field(c);
    if (!f) continue;
    // Placed after the skip above, so a column that is left out does not force quoting on the
    // draft.
    if (hasUpper(c.name)) d.QuoteIdentifiers = true;
    if (fromCheck) b.Note(fmt::format("{}: CHECK list of {} values: enum", c.name, c.values.size()));
    if (c.fit && c.fit->TextLike && !c.isArray && f->Type == ast::kString) {
      // Statistics first: no read of the table when they already say the
      // column holds too many values.
      auto st = conn.Query(kStats, {nsp, rel, c.name});
      if (!st) return Fail(st.error());
      std::optional<double> distinct;
      if (!st->empty()) {
        double nd = std::strtod(cell(st->front(), 0).c_str(), nullptr);
        if (nd > 0) distinct = nd;
        // A negative n_distinct is minus the share of distinct values among the rows: -0.25 with
        // 1000 rows gives 250. Zero means unknown and leaves distinct empty, as does a negative
        // value without a positive row estimate.
        if (nd < 0 && reltuples > 0) distinct = -nd * reltuples;
      }
      const bool few = distinct && *distinct <= opt.EnumMax;
      if (distinct && !few) {
        // Statistics decided: a plain string.
      } else if (opt.NoValues) {
        if (few) {
          b.Note(
              fmt::format("{}: about {} distinct values by the statistics: left a string (--no-values); list its "
                          "values to make it an enum",
                          c.name, GroupDigits(static_cast<uint64_t>(*distinct))));
        }
      } else {
        auto tbl = conn.Ident(nsp);
        auto relq = conn.Ident(rel);
        auto col = conn.Ident(c.name);
        if (!tbl || !relq || !col) return Fail(Errorf("postgres: cannot quote a name"));
        // Fetches one character and one group beyond the limits, so an overlong value or too many
        // values can be recognised from a bounded result. The cast to text gives left() the type
        // it expects.
        const std::string sql = fmt::format(
            "SELECT pg_catalog.left({0}::text, {1}), pg_catalog.count(*)::text FROM {2}.{3} WHERE {0} IS NOT NULL "
            "GROUP BY 1 ORDER BY 1 LIMIT {4}",
            *col, kMaxEnumValueBytes + 1, *tbl, *relq, opt.EnumMax + 1);
        auto rows = conn.Query(sql, {});
        if (!rows) return Fail(rows.error());
        valueGroups g;
        for (const Row& v : *rows) {
          g.groups.emplace_back(cell(v, 0), std::strtoull(cell(v, 1).c_str(), nullptr, 10));
        }
        drafter.EnumFromGroups(*f, c, g);
      }
    }
    // Reached for columns drafter.Field accepted, whether or not the value query changed the type,
    // so fields are added in the table's column order.
    b.Add(std::move(*f), c.name);
  }
  return d;
}

}  // namespace palimbra::draft
