/*
 * Runs SQL on PostgreSQL through libpq and on MariaDB through its C client library, and hands rows
 * back as optional strings. Connect wraps a handle in an object once the connection has succeeded,
 * so the other methods use the handle without testing it. Exec sends plain text and drops any
 * rows; Query turns JSON values into bound parameters, executes, and copies the cells out of the
 * library's buffers. Library errors come back as failure values prefixed with the database's name.
 * An object owns one connection, so session settings made through Exec still hold for later Query
 * calls.
 */
#include "db/db_client.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "text/number.h"

namespace palimbra::dbtest {

using failure::Errorf;
using failure::Fail;

namespace {

// Type OIDs from the server's catalogue (pg_type), fixed since forever.
constexpr Oid kBoolOID = 16;
constexpr Oid kInt8OID = 20;
constexpr Oid kInt4OID = 23;
constexpr Oid kTextOID = 25;
constexpr Oid kFloat8OID = 701;

// Integer types are chosen in Typed mode alone; otherwise a number is float8. The 9.2e18 bound
// stays below 2^63, so the digits Query prints fit int8. In Typed mode 2 gives int4, 3000000000
// gives int8, and 2.5, 1e19, NaN and infinity give float8.
Oid numberOID(double d, PgParams params) {
  if (params != PgParams::Typed || d != std::floor(d) || std::fabs(d) >= 9.2e18) return kFloat8OID;
  return std::fabs(d) <= 2147483647.0 ? kInt4OID : kInt8OID;
}

// libpq ends its messages with a newline, which would break up the error texts built here. Null
// becomes an empty string, since constructing a std::string from null is undefined.
std::string Trimmed(const char* s) {
  std::string out = s == nullptr ? "" : s;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// ----------------------------------------------------------------- Postgres

failure::Result<std::unique_ptr<Postgres>> Postgres::Connect(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (c == nullptr) return Fail(Errorf("postgres: out of memory"));
  // A failed connection still returns an object, which must be finished. Its message lives inside
  // that object, so it is copied before PQfinish.
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = Trimmed(PQerrorMessage(c));
    PQfinish(c);
    return Fail(Errorf("postgres: cannot connect: {}", msg));
  }
  return std::unique_ptr<Postgres>(new Postgres(c));
}

Postgres::~Postgres() { PQfinish(conn_); }

failure::Status Postgres::Exec(const std::string& sql) {
  // For several statements PQexec returns the last result, and a failure stops the rest, so one
  // status check covers the batch. A null result reads as PGRES_FATAL_ERROR and takes the error
  // path.
  PGresult* r = PQexec(conn_, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  std::string msg = Trimmed(PQresultErrorMessage(r));
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return Fail(Errorf("postgres: {}", msg));
  return {};
}

failure::Result<Rows> Postgres::Query(const std::string& sql, const std::vector<json::Value>& args, PgParams params) {
  // The pointers in values refer to these strings, so the vector gets its full size now and must
  // not grow: a reallocation would leave them dangling.
  std::vector<std::string> texts(args.size());
  std::vector<const char*> values(args.size(), nullptr);
  std::vector<Oid> types(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    const json::Value& a = args[i];
    switch (a.kind()) {
      case json::Kind::Null:
        // Skipping the assignment after the switch leaves values[i] null, which libpq sends as SQL
        // NULL.
        continue;
      case json::Kind::String:
        texts[i] = a.str();
        if (texts[i].find('\0') != std::string::npos) {
          return Fail(Errorf("postgres: argument {} holds a NUL byte, which a text parameter cannot carry", i + 1));
        }
        if (params == PgParams::Typed) types[i] = kTextOID;
        break;
      case json::Kind::Number:
        // Integral values in plain digits: int4 and int8 do not read "1e+21".
        texts[i] = numberOID(a.AsDouble(), params) == kFloat8OID ? text::FormatJSONNumber(a.AsDouble())
                                                                 : fmt::format("{:.0f}", a.AsDouble());
        types[i] = numberOID(a.AsDouble(), params);
        break;
      case json::Kind::Bool:
        texts[i] = a.AsBool() ? "true" : "false";
        types[i] = kBoolOID;
        break;
      default:
        return Fail(Errorf("postgres: argument {} is a JSON {}, which no parameter can carry", i + 1,
                           json::KindName(a.kind())));
    }
    values[i] = texts[i].c_str();
  }
  // The null lengths and formats mean that parameters are C strings in text format, and the final
  // 0 asks for text results. A type of 0, or a null type array, leaves the server to infer the
  // type.
  PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(args.size()),
                             params == PgParams::Untyped ? nullptr : types.data(), values.data(), nullptr, nullptr, 0);
  const ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = Trimmed(PQresultErrorMessage(r));
    PQclear(r);
    return Fail(Errorf("postgres: {}", msg));
  }
  Rows rows;
  const int n = PQntuples(r);
  const int cols = PQnfields(r);
  for (int i = 0; i < n; ++i) {
    Row row;
    for (int j = 0; j < cols; ++j) {
      // PQgetvalue gives an empty string for NULL too, so only this test tells the two apart.
      if (PQgetisnull(r, i, j))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

// ------------------------------------------------------------------ MariaDB

failure::Result<std::unique_ptr<MariaDB>> MariaDB::Connect(const Settings& s) {
  MYSQL* c = mysql_init(nullptr);
  if (c == nullptr) return Fail(Errorf("mariadb: out of memory"));
  // Options take effect only when set between mysql_init and mysql_real_connect.
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned timeout = 10;
  mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_real_connect(c, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port, nullptr,
                         0) == nullptr) {
    std::string msg = mysql_error(c);
    mysql_close(c);
    return Fail(Errorf("mariadb: cannot connect: {}", msg));
  }
  return std::unique_ptr<MariaDB>(new MariaDB(c));
}

MariaDB::~MariaDB() { mysql_close(conn_); }

failure::Status MariaDB::Exec(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return Fail(Errorf("mariadb: {}", mysql_error(conn_)));
  // Drain any result so the connection is ready for the next statement.
  if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
  return {};
}

failure::Result<Rows> MariaDB::Query(const std::string& sql, const std::vector<json::Value>& args) {
  MYSQL_STMT* stmt = mysql_stmt_init(conn_);
  if (stmt == nullptr) return Fail(Errorf("mariadb: out of memory"));
  // Closes the statement on every return path. A message built by `fail` is complete before this
  // destructor runs, so it can still read the statement's error.
  struct closer {
    MYSQL_STMT* s;
    ~closer() { mysql_stmt_close(s); }
  } guard{stmt};
  auto fail = [&](std::string_view what) { return Fail(Errorf("mariadb: {}: {}", what, mysql_stmt_error(stmt))); };
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) return fail("prepare");
  // The library reads one MYSQL_BIND per placeholder and cannot see the size of the array, so a
  // mismatch must stop here.
  if (mysql_stmt_param_count(stmt) != args.size()) {
    return Fail(Errorf("mariadb: the statement has {} placeholders but {} arguments were generated",
                       mysql_stmt_param_count(stmt), args.size()));
  }

  std::vector<MYSQL_BIND> params(args.size());
  // The binds keep addresses of these elements until execution. A deque leaves existing elements
  // in place when it grows at the end; a vector could move them.
  std::deque<double> numbers;
  std::deque<signed char> bools;
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = params[i];
    std::memset(&b, 0, sizeof b);
    const json::Value& a = args[i];
    switch (a.kind()) {
      case json::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case json::Kind::String:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(a.str().data());
        b.buffer_length = lengths[i] = a.str().size();
        b.length = &lengths[i];
        break;
      case json::Kind::Number:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &numbers.emplace_back(a.AsDouble());
        break;
      case json::Kind::Bool:
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools.emplace_back(a.AsBool() ? 1 : 0);
        break;
      default:
        return Fail(
            Errorf("mariadb: argument {} is a JSON {}, which no parameter can carry", i + 1, json::KindName(a.kind())));
    }
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) return fail("bind");
  if (mysql_stmt_execute(stmt) != 0) return fail("execute");

  Rows rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return rows;  // not a query
  const unsigned cols = mysql_num_fields(meta);
  mysql_free_result(meta);
  // Each column is fetched as text into one buffer of this size, reused for every row, so cells
  // are copied out before the next fetch. A longer value comes back as its first 4096 bytes.
  constexpr size_t kCell = 4096;
  std::vector<std::string> cells(cols, std::string(kCell, '\0'));
  std::vector<unsigned long> cellLen(cols);
  std::vector<my_bool> isNull(cols), truncated(cols);
  std::vector<MYSQL_BIND> out(cols);
  for (unsigned j = 0; j < cols; ++j) {
    std::memset(&out[j], 0, sizeof out[j]);
    out[j].buffer_type = MYSQL_TYPE_STRING;
    out[j].buffer = cells[j].data();
    out[j].buffer_length = kCell;
    out[j].length = &cellLen[j];
    out[j].is_null = &isNull[j];
    out[j].error = &truncated[j];
  }
  if (cols > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0) return fail("bind result");
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail("fetch");
    Row row;
    for (unsigned j = 0; j < cols; ++j) {
      if (isNull[j])
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(cells[j].substr(0, std::min<size_t>(cellLen[j], kCell)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace palimbra::dbtest
