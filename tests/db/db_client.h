// Thin clients for the two test databases. Statements run exactly the way an
// application would run a generated statement: the SQL text as generated,
// the arguments bound as parameters, never spliced into the text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure/error.h"
#include "json/value.h"

struct pg_conn;
struct st_mysql;

namespace palimbra::dbtest {

// Result rows, every column as text (NULL as nullopt).
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// How parameters are declared to PostgreSQL. Clients differ here, and the
// server resolves operators by the declared types, so a statement that works
// for one kind of client can fail for another.
enum class PgParams {
  // Numbers as float8 and booleans as bool; texts untyped, so the server
  // infers them from the column (timestamptz, text, text[] elements).
  Mixed,
  // No types at all (paramTypes NULL), every value as text, as clients that
  // send only text do.
  Untyped,
  // Every parameter typed by its value, as drivers with typed setters do:
  // integral numbers as int4 (int8 beyond its range), other numbers as
  // float8, texts as text, booleans as bool.
  Typed,
};

// PostgreSQL through libpq's PQexecParams with text-format parameters. A
// JSON null is SQL NULL.
class Postgres {
 public:
  static failure::Result<std::unique_ptr<Postgres>> Connect(const std::string& conninfo);
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // A statement without parameters (DDL); several may be separated by ";".
  failure::Status Exec(const std::string& sql);
  failure::Result<Rows> Query(const std::string& sql, const std::vector<json::Value>& args,
                              PgParams params = PgParams::Mixed);

 private:
  explicit Postgres(pg_conn* c) : conn_(c) {}
  pg_conn* conn_;
};

// MariaDB through a server-side prepared statement with bound parameters:
// texts as MYSQL_TYPE_STRING, numbers as MYSQL_TYPE_DOUBLE, booleans as
// MYSQL_TYPE_TINY, JSON null as MYSQL_TYPE_NULL.
class MariaDB {
 public:
  struct Settings {
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string database;
  };
  static failure::Result<std::unique_ptr<MariaDB>> Connect(const Settings& s);
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  // One statement without parameters.
  failure::Status Exec(const std::string& sql);
  failure::Result<Rows> Query(const std::string& sql, const std::vector<json::Value>& args);

 private:
  explicit MariaDB(st_mysql* c) : conn_(c) {}
  st_mysql* conn_;
};

}  // namespace palimbra::dbtest
