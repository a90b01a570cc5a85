#include "gen/sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/ident.h"
#include "config/accessors.h"
#include "gen/projection.h"
#include "gen/values.h"
#include "gen/valuetype.h"
#include "gen/walk.h"
#include "json/writer.h"
#include "text/casefold.h"
#include "text/quote.h"
#include "text/time.h"

namespace palimbra::gen {

namespace {

using failure::Error;
using failure::Errorf;
using failure::Fail;
using failure::Status;
template <class T>
using Res = failure::Result<T>;

// The item type is the field's element type, empty when the name is not a
// configured array field.
using arrayExpr = std::string (*)(std::string_view column, const std::vector<std::string>& placeholders,
                                  std::string_view itemType);

// What differs between the two SQL back ends.
struct sqlDialect {
  config::BackendName backend;
  std::string_view name;  // the back end's word, which begins its messages
  ast::IdentQuoter quoter;
  bool numberedPlaceholders;  // $1, $2, ... rather than ?
  std::string_view regexOp;
  arrayExpr overlapsExpr;  // containsAny
  arrayExpr containsExpr;  // containsAll, and contains on array fields
  bool jsonArrays;         // list operands travel as one JSON text argument
  bool ilike;              // case-insensitive LIKE without folding the column
  bool offsetNeedsLimit;   // OFFSET is a syntax error without LIMIT
  ValueRules values;       // dates: whether the server reads a date text's offset
};

// Both sides are cast to an array of the field's item type. Without the
// cast, ARRAY[$1] takes its type from the parameters, which differs by
// client: untyped texts make text[], typed numbers integer[] or float8[],
// and @> and && have no form for integer[] against text[], numeric[]
// against integer[] and the like. numeric[] holds every number a client may
// send (a fraction against integer elements simply matches none). For a
// text[] column the cast changes nothing and a GIN index on the column still
// serves the operator; for any other element type only an expression index
// on the cast column can, e.g. USING gin ((col::numeric[])).
std::string pgArrayCast(std::string_view itemType) {
  if (itemType == ast::kString || itemType == ast::kEnum) return "::text[]";
  if (itemType == ast::kNumber) return "::numeric[]";
  if (itemType == ast::kBoolean) return "::boolean[]";
  return "";
}
std::string pgArrayExpr(std::string_view col, std::string_view op, const std::vector<std::string>& ph,
                        std::string_view itemType) {
  const std::string cast = pgArrayCast(itemType);
  return fmt::format("{}{} {} ARRAY[{}]{}", col, cast, op, fmt::join(ph, ", "), cast);
}
std::string pgOverlaps(std::string_view col, const std::vector<std::string>& ph, std::string_view itemType) {
  return pgArrayExpr(col, "&&", ph, itemType);
}
std::string pgContains(std::string_view col, const std::vector<std::string>& ph, std::string_view itemType) {
  return pgArrayExpr(col, "@>", ph, itemType);
}
// The JSON text is passed as it is rather than through CAST(? AS JSON):
// the JSON functions parse a text argument as a JSON document on every
// server of the family, while the CAST form is a syntax error on MariaDB.
std::string myOverlaps(std::string_view col, const std::vector<std::string>& ph, std::string_view) {
  return fmt::format("JSON_OVERLAPS({}, {})", col, ph.front());
}
std::string myContains(std::string_view col, const std::vector<std::string>& ph, std::string_view) {
  return fmt::format("JSON_CONTAINS({}, {})", col, ph.front());
}

constexpr std::string_view kMissingValue = "operator requires a value";
constexpr std::string_view kSQLWord = config::Word(config::BackendName::SQL);
constexpr std::string_view kMySQLWord = config::Word(config::BackendName::MySQL);
constexpr sqlDialect kPostgresDialect{
    config::BackendName::SQL,
    kSQLWord,
    ast::kDoubleQuoter,
    true,
    "~",
    pgOverlaps,
    pgContains,
    false,
    true,
    false,
    ValueRules{kSQLWord, kSQLWord, kMissingValue, DateTexts::AsWritten},
};
constexpr sqlDialect kMySQLDialect{
    config::BackendName::MySQL,
    kMySQLWord,
    ast::kBacktickQuoter,
    false,
    "REGEXP",
    myOverlaps,
    myContains,
    true,
    false,
    true,
    ValueRules{kMySQLWord, kMySQLWord, kMissingValue, DateTexts::UTC},
};

// Appended to every LIKE so that the pattern's escapes (LikePattern) hold
// whatever the server's default escape character is.
const std::string kLikeEscapeClause = fmt::format(" ESCAPE '{}'", kLikeEscape);

std::string Q(std::string_view s) { return text::Quote(s); }

// sqlTable: the dialect's own source, else (mysql) the sql block's, else the
// entity name.
std::string sqlTable(const ast::Query& q, const config::Config& cfg, const sqlDialect& d) {
  if (auto it = cfg.Backends.find(std::string(d.name)); it != cfg.Backends.end()) {
    std::string src = config::Source(it->second);
    if (!src.empty()) return src;
  }
  if (d.backend == config::BackendName::SQL) return q.Entity;
  if (auto it = cfg.Backends.find(std::string(kSQLWord)); it != cfg.Backends.end()) {
    std::string src = config::Source(it->second);
    if (!src.empty()) return src;
  }
  return q.Entity;
}

// sqlPhysicalName: a mysql generation falls back to the sql column mapping
// when the field has no mapping of its own.
std::string sqlPhysicalName(const config::Config& cfg, std::string_view field, config::BackendName d) {
  std::string p = config::PhysicalName(cfg, field, d);
  if (p == field && d != config::BackendName::SQL) return config::PhysicalName(cfg, field, config::BackendName::SQL);
  return p;
}

// quoteAll: the dialect's own block decides; mysql without a block of its
// own follows the sql block, as its table and columns do.
bool quoteAll(const config::Config& cfg, const sqlDialect& d) {
  if (auto it = cfg.Backends.find(std::string(d.name)); it != cfg.Backends.end()) return it->second.QuoteIdentifiers;
  if (d.backend == config::BackendName::SQL) return false;
  auto it = cfg.Backends.find(std::string(kSQLWord));
  return it != cfg.Backends.end() && it->second.QuoteIdentifiers;
}

ast::IdentQuoter quoterFor(const sqlDialect& d, const config::Config& cfg) {
  ast::IdentQuoter q = d.quoter;
  q.always = quoteAll(cfg, d);
  return q;
}

class sqlBuilder {
 public:
  sqlBuilder(const sqlDialect& d, const config::Config& cfg, text::Instant now)
      : d_(d), cfg_(cfg), now_(now), quoter_(quoterFor(d, cfg)) {}

  std::vector<json::Value> TakeArgs() { return std::move(args_); }

  Res<std::string> ident(std::string_view name) const {
    if (!ast::ValidIdentPath(name)) {
      return Fail(
          Errorf("{}: {} is not a valid identifier: a physical column or table name must be "
                 "dot-separated letters, digits and underscores, not starting with a digit",
                 d_.name, Q(name)));
    }
    return ast::QuoteIdentPath(name, quoter_);
  }

  // The SQL of a filter tree, appended to `out`.
  Status condition(const ast::Condition& root, std::string& out) {
    out_ = &out;
    return WalkFilter(d_.name, cfg_, root, *this);
  }

  // The walk's visitor (see WalkFilter).
  Status Open(const ast::Condition&, std::optional<ast::LogicalOp> op) {
    // An unknown operator is reported after its children, like every other
    // error found while they are written; the text is thrown away then.
    *out_ += op == ast::LogicalOp::Not ? "NOT (" : "(";
    return {};
  }
  void Separator(std::optional<ast::LogicalOp> op) {
    if (op == ast::LogicalOp::And) *out_ += " AND ";
    if (op == ast::LogicalOp::Or) *out_ += " OR ";
  }
  Status Close(const ast::Condition&, ast::LogicalOp) {
    *out_ += ')';
    return {};
  }
  Status Leaf(const Comparison& c) {
    auto col = ident(sqlPhysicalName(cfg_, c.Node.Field, d_.backend));
    if (!col) return Fail(col.error());
    auto pred = comparison(c, *col);
    if (!pred) return Fail(pred.error());
    *out_ += *pred;
    return {};
  }

 private:
  std::string bind(json::Value v) {
    args_.push_back(std::move(v));
    if (d_.numberedPlaceholders) return fmt::format("${}", args_.size());
    return "?";
  }

  Res<std::string> comparison(const Comparison& c, const std::string& col) {
    const std::string& type = c.Type;
    const bool ci = c.CaseInsensitive;
    const std::string& vc = c.ValueCase;
    const auto& v = c.Value();
    switch (c.Op) {
      case ast::Operator::Equals:
        return scalar(col, "=", v, type, ci, vc);
      case ast::Operator::NotEquals:
        return scalar(col, "<>", v, type, ci, vc);
      case ast::Operator::Gt:
        return scalar(col, ">", v, type, false, vc);
      case ast::Operator::Gte:
      case ast::Operator::After:
        return scalar(col, ">=", v, type, false, vc);
      case ast::Operator::Lt:
        return scalar(col, "<", v, type, false, vc);
      case ast::Operator::Lte:
      case ast::Operator::Before:
        return scalar(col, "<=", v, type, false, vc);
      case ast::Operator::Regex:
        return scalar(col, d_.regexOp, v, ast::kString, false, "");
      case ast::Operator::In:
        return inList(col, "IN", c.OpWord(), v, type, ci, vc);
      case ast::Operator::NotIn:
        return inList(col, "NOT IN", c.OpWord(), v, type, ci, vc);
      case ast::Operator::Between:
        return between(col, v, type, vc);
      case ast::Operator::IsNull:
        return col + " IS NULL";
      case ast::Operator::IsNotNull:
        return col + " IS NOT NULL";
      case ast::Operator::StartsWith:
        return like(col, "", "%", v, ci, vc);
      case ast::Operator::EndsWith:
        return like(col, "%", "", v, ci, vc);
      case ast::Operator::Contains:
        return contains(c, col);
      case ast::Operator::ContainsAll:
        return arrayOp(col, c.OpWord(), d_.containsExpr, v, vc, arrayItemType(c));
      case ast::Operator::ContainsAny:
        return arrayOp(col, c.OpWord(), d_.overlapsExpr, v, vc, arrayItemType(c));
    }
    return Fail(Errorf("{}: unsupported operator {}", d_.name, Q(c.OpWord())));
  }

  static std::string_view arrayItemType(const Comparison& c) {
    return c.OnArrayField() ? ScalarTypeOf(*c.Field) : std::string_view();
  }

  static std::string fold(const std::string& column) { return "LOWER(" + column + ")"; }

  Res<std::string> scalar(const std::string& col, std::string_view sqlOp, const std::optional<ast::Value>& v,
                          std::string_view type, bool ci, std::string_view vc) {
    auto b = ConvertValue(d_.values, v, type, vc, now_);
    if (!b) return Fail(b.error());
    if (ci && !b->Timestamp) b->V = FoldCase(std::move(b->V));
    std::string ph = bind(std::move(b->V));
    return fmt::format("{} {} {}", ci ? fold(col) : col, sqlOp, ph);
  }

  Res<std::string> between(const std::string& col, const std::optional<ast::Value>& v, std::string_view type,
                           std::string_view vc) {
    auto elems = ListElements(d_.values, ast::Word(ast::Operator::Between), v, 2, vc, type);
    if (!elems) return Fail(elems.error());
    std::string lo = bind(std::move((*elems)[0]));
    std::string hi = bind(std::move((*elems)[1]));
    return fmt::format("{} BETWEEN {} AND {}", col, lo, hi);
  }

  Res<std::string> inList(const std::string& col, std::string_view sqlOp, std::string_view op,
                          const std::optional<ast::Value>& v, std::string_view type, bool ci, std::string_view vc) {
    auto elems = ListElements(d_.values, op, v, 0, vc, type);
    if (!elems) return Fail(elems.error());
    std::string out = ci ? fold(col) : col;
    out += ' ';
    out += sqlOp;
    out += " (";
    // Sized once: grown by doubling, a long list's arguments would briefly
    // be held twice over. A later list doubles at least, or a tree of many
    // lists would move every argument once per list.
    if (const size_t need = args_.size() + elems->size(); need > args_.capacity()) {
      args_.reserve(args_.empty() ? need : std::max(need, 2 * args_.capacity()));
    }
    for (size_t i = 0; i < elems->size(); ++i) {
      json::Value& e = (*elems)[i];
      if (ci) e = FoldCase(std::move(e));
      if (i > 0) out += ", ";
      out += bind(std::move(e));
    }
    out += ')';
    return out;
  }

  // One JSON text argument holding the whole list (mysql). Texts carry
  // "<", ">", "&" and the line separators as they are: MariaDB compares JSON
  // strings without decoding escapes, so "\u0026" would never meet a
  // stored "&"; MySQL reads either form.
  Res<std::string> bindJSONList(std::vector<json::Value> elems) {
    auto txt = json::Encode(json::Value::Array(std::move(elems)), false, json::Escaping::Plain);
    if (!txt) {
      return Fail(failure::Wrap(fmt::format("{}: cannot encode array operand: {}", d_.name, txt.error().message()),
                                txt.error()));
    }
    return bind(json::Value::String(std::move(*txt)));
  }

  Res<std::string> arrayOp(const std::string& col, std::string_view op, arrayExpr expr,
                           const std::optional<ast::Value>& v, std::string_view vc, std::string_view itemType) {
    // Array elements are matched as stored, so they are never rewritten.
    auto elems = ListElements(d_.values, op, v, 0, vc, "");
    if (!elems) return Fail(elems.error());
    std::vector<std::string> ph;
    if (d_.jsonArrays) {
      auto p = bindJSONList(std::move(*elems));
      if (!p) return p;
      ph.push_back(std::move(*p));
    } else {
      ph.reserve(elems->size());
      for (json::Value& e : *elems) ph.push_back(bind(std::move(e)));
    }
    return expr(col, ph, itemType);
  }

  Res<std::string> like(const std::string& col, std::string_view prefix, std::string_view suffix,
                        const std::optional<ast::Value>& v, bool ci, std::string_view vc) {
    if (!v) return Fail(Errorf("{}: LIKE requires a value on {}", d_.name, col));
    auto [s, ok] = v->AsString();
    if (!ok) return Fail(Errorf("{}: LIKE requires a string value on {}", d_.name, col));
    std::string pattern = LikePattern(prefix, config::ApplyCase(vc, s), suffix);
    if (ci && d_.ilike) {
      std::string ph = bind(json::Value::String(std::move(pattern)));
      return fmt::format("{} ILIKE {}{}", col, ph, kLikeEscapeClause);
    }
    if (ci) pattern = text::ToLower(pattern);
    std::string ph = bind(json::Value::String(std::move(pattern)));
    return fmt::format("{} LIKE {}{}", ci ? fold(col) : col, ph, kLikeEscapeClause);
  }

  Res<std::string> contains(const Comparison& c, const std::string& col) {
    if (!c.OnArrayField()) return like(col, "%", "%", c.Value(), c.CaseInsensitive, c.ValueCase);
    const std::string_view itemType = arrayItemType(c);
    auto b = ConvertValue(d_.values, c.Value(), itemType, c.ValueCase, now_);
    if (!b) return Fail(b.error());
    std::vector<std::string> ph;
    if (d_.jsonArrays) {
      std::vector<json::Value> one;
      one.push_back(std::move(b->V));
      auto p = bindJSONList(std::move(one));
      if (!p) return p;
      ph.push_back(std::move(*p));
    } else {
      ph.push_back(bind(std::move(b->V)));
    }
    return d_.containsExpr(col, ph, itemType);
  }

  const sqlDialect& d_;
  const config::Config& cfg_;
  const text::Instant now_;
  // Read once per generation: every table and column name goes through it.
  const ast::IdentQuoter quoter_;
  std::vector<json::Value> args_;
  std::string* out_ = nullptr;
};

Res<std::string> projection(const ast::Query& q, const config::Config& cfg, const sqlDialect& d, const sqlBuilder& b) {
  auto projected = ProjectedNames(d.name, q, cfg);
  if (!projected) return Fail(projected.error());
  if (!*projected) return std::string("*");
  const std::vector<std::string_view>& names = **projected;
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    auto id = b.ident(sqlPhysicalName(cfg, names[i], d.backend));
    if (!id) return id;
    if (i > 0) out += ", ";
    out += *id;
  }
  return out;
}

Res<Result> generateSQL(const ast::Query& q, const config::Config& cfg, text::Instant now, const sqlDialect& d) {
  sqlBuilder b(d, cfg, now);
  std::string sql = "SELECT ";
  auto proj = projection(q, cfg, d, b);
  if (!proj) return Fail(proj.error());
  sql += *proj;

  auto table = b.ident(sqlTable(q, cfg, d));
  if (!table) return Fail(table.error());
  sql += " FROM ";
  sql += *table;

  if (q.Filter != nullptr) {
    std::string where;
    if (auto st = b.condition(*q.Filter, where); !st) return Fail(st.error());
    if (!where.empty()) {
      sql += " WHERE ";
      sql += where;
    }
  }

  auto keys = SortKeys(d.name, q);
  if (!keys) return Fail(keys.error());
  for (size_t i = 0; i < keys->size(); ++i) {
    const SortKey& k = (*keys)[i];
    auto col = b.ident(sqlPhysicalName(cfg, k.Field, d.backend));
    if (!col) return Fail(col.error());
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += *col;
    sql += ' ';
    sql += ast::Word(k.Dir);
  }

  const Page page = PageOf(cfg, q);
  if (page.Limit > 0) {
    sql += fmt::format(" LIMIT {}", page.Limit);
  } else if (page.Offset > 0 && d.offsetNeedsLimit) {
    // The largest row count stands for "no limit".
    sql += " LIMIT 18446744073709551615";
  }
  if (page.Offset > 0) sql += fmt::format(" OFFSET {}", page.Offset);

  Result r;
  r.Backend = std::string(d.name);
  r.SQL = std::move(sql);
  r.Args = b.TakeArgs();
  r.Warnings = collectIndexWarnings(q, cfg);
  return r;
}

}  // namespace

config::BackendName SQLGenerator::Backend() const { return config::BackendName::SQL; }

failure::Result<Result> SQLGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                               const GenOptions& opts) const {
  return generateSQL(query, cfg, opts.now(), kPostgresDialect);
}

config::BackendName MySQLGenerator::Backend() const { return config::BackendName::MySQL; }

failure::Result<Result> MySQLGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                                 const GenOptions& opts) const {
  return generateSQL(query, cfg, opts.now(), kMySQLDialect);
}

}  // namespace palimbra::gen
