// Internal to the draft subsystem: only its own files and its tests include it.
// The readers of live schemas: a PostgreSQL table through libpq, a MariaDB
// or MySQL table through MariaDB Connector/C. Every catalogue query binds
// the names it looks for; the one statement that names the table (reading
// distinct values) quotes each name with the server's own quoting after
// the catalogue has confirmed it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draft/draft.h"
#include "failure/error.h"

namespace palimbra::draft {

// A connection string is refused before any connection when it is not one
// or when it holds a password: a command line is visible to every user of
// the machine. The message never repeats the string.
failure::Status CheckPostgresDSN(std::string_view dsn);

// mysql://user@host:port/database, parsed; a password in it is refused.
struct MySQLTarget {
  std::string User;
  std::string Host;
  unsigned Port = 3306;
  std::string Database;
};
failure::Result<MySQLTarget> ParseMySQLDSN(std::string_view dsn);

failure::Result<Draft> DraftPostgres(std::string_view dsn, std::string_view table, const Options& opt);
failure::Result<Draft> DraftMySQL(const MySQLTarget& target, std::string_view table, const Options& opt);

// How a column type becomes a field; nullopt when no field type fits.
struct ColumnFit {
  std::string Type;      // a field type
  std::string ItemType;  // for arrays
  bool CaseInsensitive = false;
  bool TextLike = false;   // text whose few distinct values may make an enum
  bool ExactOnly = false;  // compared whole only (no LIKE on the server)
};
// PostgreSQL by the type's name (pg_type.typname); for arrays, the element's.
std::optional<ColumnFit> PostgresTypeFit(std::string_view typname);
// MariaDB/MySQL by DATA_TYPE and COLUMN_TYPE of information_schema.COLUMNS.
std::optional<ColumnFit> MySQLTypeFit(std::string_view dataType, std::string_view columnType);

// The values of a list of SQL string literals as a server prints them back:
// "'a','b''c'" (MariaDB ENUM and CHECK ... IN), or PostgreSQL's
// "'a'::text, 'b'::text". nullopt when the text is anything else.
std::optional<std::vector<std::string>> SQLLiteralList(std::string_view text);
// The values of a single-column CHECK (col IN (...)) as either server
// prints it back, or nullopt.
std::optional<std::vector<std::string>> CheckInList(std::string_view clause, std::string_view column);

// The operators of a field compared whole only.
std::vector<std::string> ExactOperators();

}  // namespace palimbra::draft
