#include "gen/sql.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/ident.h"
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

// Writes the comparison of an array column with a list whose placeholders
// `items` writes. The item type is the field's element type, empty when the
// name is not a configured array field.
using arrayExpr = void (*)(SQLStatement& st, std::string_view column, std::string_view itemType,
                           const std::function<void()>& items);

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
std::string_view pgArrayCast(std::string_view itemType) {
  if (itemType == ast::kString || itemType == ast::kEnum) return "::text[]";
  if (itemType == ast::kNumber) return "::numeric[]";
  if (itemType == ast::kBoolean) return "::boolean[]";
  return "";
}
void pgArrayExpr(SQLStatement& st, std::string_view col, std::string_view op, std::string_view itemType,
                 const std::function<void()>& items) {
  const std::string_view cast = pgArrayCast(itemType);
  st.Append(col);
  st.Append(cast);
  st.Append(' ');
  st.Append(op);
  st.Append(" ARRAY[");
  items();
  st.Append(']');
  st.Append(cast);
}
void pgOverlaps(SQLStatement& st, std::string_view col, std::string_view itemType, const std::function<void()>& items) {
  pgArrayExpr(st, col, "&&", itemType, items);
}
void pgContains(SQLStatement& st, std::string_view col, std::string_view itemType, const std::function<void()>& items) {
  pgArrayExpr(st, col, "@>", itemType, items);
}
// The JSON text is passed as it is rather than through CAST(? AS JSON):
// the JSON functions parse a text argument as a JSON document on every
// server of the family, while the CAST form is a syntax error on MariaDB.
void myJSONExpr(SQLStatement& st, std::string_view fn, std::string_view col, const std::function<void()>& items) {
  st.Append(fn);
  st.Append('(');
  st.Append(col);
  st.Append(", ");
  items();
  st.Append(')');
}
void myOverlaps(SQLStatement& st, std::string_view col, std::string_view, const std::function<void()>& items) {
  myJSONExpr(st, "JSON_OVERLAPS", col, items);
}
void myContains(SQLStatement& st, std::string_view col, std::string_view, const std::function<void()>& items) {
  myJSONExpr(st, "JSON_CONTAINS", col, items);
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
std::string sqlPhysicalName(const config::Field* f, std::string_view field, config::BackendName d) {
  std::string p = config::PhysicalName(f, field, d);
  if (p == field && d != config::BackendName::SQL) return config::PhysicalName(f, field, config::BackendName::SQL);
  return p;
}
std::string sqlPhysicalName(const config::Config& cfg, std::string_view field, config::BackendName d) {
  return sqlPhysicalName(config::FieldByName(cfg, field), field, d);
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

// Writes one statement. Errors come out in the order a builder that made
// each predicate's text before appending it would meet them; the statement
// is dropped on any error, so what was written before one does not matter.
class sqlBuilder {
 public:
  sqlBuilder(const sqlDialect& d, const config::Config& cfg, text::Instant now, SQLStatement& st)
      : d_(d), cfg_(cfg), now_(now), quoter_(quoterFor(d, cfg)), st_(st) {}

  Res<std::string> ident(std::string_view name) const {
    if (!ast::ValidIdentPath(name)) {
      return Fail(
          Errorf("{}: {} is not a valid identifier: a physical column or table name must be "
                 "dot-separated letters, digits and underscores, not starting with a digit",
                 d_.name, Q(name)));
    }
    return ast::QuoteIdentPath(name, quoter_);
  }

  // The SQL of a filter.
  Status condition(const Filter& filter) {
    tree_ = filter.Root;
    return WalkFilter(d_.name, cfg_, filter, *this);
  }

  // The walk's visitor (see WalkFilter).
  Status Open(const ast::Condition*, std::optional<ast::LogicalOp> op) {
    // An unknown operator is reported after its children, like every other
    // error found while they are written; the text is thrown away then.
    st_.Append(op == ast::LogicalOp::Not ? "NOT (" : "(");
    return {};
  }
  void Separator(std::optional<ast::LogicalOp> op) {
    if (op == ast::LogicalOp::And) st_.Append(" AND ");
    if (op == ast::LogicalOp::Or) st_.Append(" OR ");
  }
  Status Close(const ast::Condition*, ast::LogicalOp) {
    st_.Append(')');
    return {};
  }
  Status Leaf(const Comparison& c) {
    auto col = ident(sqlPhysicalName(c.Field, c.Name, d_.backend));
    if (!col) return Fail(col.error());
    return comparison(c, *col);
  }

 private:
  Status comparison(const Comparison& c, const std::string& col) {
    const std::string_view type = c.Type;
    const bool ci = c.CaseInsensitive;
    const std::string_view vc = c.ValueCase;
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
        return inList(c, col, "IN", type, ci, vc);
      case ast::Operator::NotIn:
        return inList(c, col, "NOT IN", type, ci, vc);
      case ast::Operator::Between:
        return between(col, v, type, vc);
      case ast::Operator::IsNull:
        st_.Append(col);
        st_.Append(" IS NULL");
        return {};
      case ast::Operator::IsNotNull:
        st_.Append(col);
        st_.Append(" IS NOT NULL");
        return {};
      case ast::Operator::StartsWith:
        return like(col, "", "%", v, ci, vc);
      case ast::Operator::EndsWith:
        return like(col, "%", "", v, ci, vc);
      case ast::Operator::Contains:
        return contains(c, col);
      case ast::Operator::ContainsAll:
        return arrayOp(c, col, d_.containsExpr, vc, arrayItemType(c));
      case ast::Operator::ContainsAny:
        return arrayOp(c, col, d_.overlapsExpr, vc, arrayItemType(c));
    }
    return Fail(Errorf("{}: unsupported operator {}", d_.name, Q(c.OpWord())));
  }

  static std::string_view arrayItemType(const Comparison& c) {
    return c.OnArrayField() ? ScalarTypeOf(*c.Field) : std::string_view();
  }

  // The column, folded to lower case for a case-insensitive comparison.
  void column(const std::string& col, bool fold) {
    if (!fold) return st_.Append(col);
    st_.Append("LOWER(");
    st_.Append(col);
    st_.Append(')');
  }

  Status scalar(const std::string& col, std::string_view sqlOp, const ast::Value* v, std::string_view type, bool ci,
                std::string_view vc) {
    auto b = ConvertValue(d_.values, v, type, vc, now_);
    if (!b) return Fail(b.error());
    if (ci && !b->Timestamp) b->V = FoldCase(std::move(b->V));
    column(col, ci);
    st_.Append(' ');
    st_.Append(sqlOp);
    st_.Append(' ');
    st_.Bind(std::move(b->V));
    return {};
  }

  Status between(const std::string& col, const ast::Value* v, std::string_view type, std::string_view vc) {
    auto elems = ListElements(d_.values, ast::Word(ast::Operator::Between), v, 2, vc, type);
    if (!elems) return Fail(elems.error());
    st_.Append(col);
    st_.Append(" BETWEEN ");
    st_.Bind(std::move((*elems)[0]));
    st_.Append(" AND ");
    st_.Bind(std::move((*elems)[1]));
    return {};
  }

  // Binds the elements of a list. Elements that nothing rewrites are bound
  // as the tree holds them, shared with it; a scope filter's value is not
  // the tree's, so its elements are copied.
  Status bindList(const Comparison& c, std::string_view type, bool fold, std::string_view vc) {
    const bool dates = type == ast::kDate && d_.values.Dates != DateTexts::AsWritten;
    if (!fold && vc.empty() && !dates && !c.Scoped && tree_ != nullptr) {
      auto list = CheckedList(d_.values, c.OpWord(), c.Value(), 0);
      if (!list) return Fail(list.error());
      st_.BindList(**list, tree_);
      return {};
    }
    st_.BeginList();
    auto st = ForEachListElement(d_.values, c.OpWord(), c.Value(), 0, vc, type,
                                 [&](json::Value&& e) { st_.BindItem(fold ? FoldCase(std::move(e)) : std::move(e)); });
    return st;
  }

  Status inList(const Comparison& c, const std::string& col, std::string_view sqlOp, std::string_view type, bool ci,
                std::string_view vc) {
    column(col, ci);
    st_.Append(' ');
    st_.Append(sqlOp);
    st_.Append(" (");
    if (auto st = bindList(c, type, ci, vc); !st) return st;
    st_.Append(')');
    return {};
  }

  // One JSON text argument holding the whole list (mysql). Texts carry
  // "<", ">", "&" and the line separators as they are: MariaDB compares JSON
  // strings without decoding escapes, so "\u0026" would never meet a
  // stored "&"; MySQL reads either form.
  Res<std::string> jsonList(std::string_view op, const ast::Value* v, std::string_view vc) {
    std::string txt;
    json::Writer w(txt, false, json::Escaping::Plain);
    std::optional<failure::Error> bad;
    w.BeginArray();
    auto st = ForEachListElement(d_.values, op, v, 0, vc, "", [&](json::Value&& e) {
      if (auto s = w.Write(e); !s && !bad) bad = s.error();
    });
    if (!st) return Fail(st.error());
    w.EndArray();
    if (bad) {
      return Fail(failure::Wrap(fmt::format("{}: cannot encode array operand: {}", d_.name, bad->message()), *bad));
    }
    return txt;
  }

  Status arrayOp(const Comparison& c, const std::string& col, arrayExpr expr, std::string_view vc,
                 std::string_view itemType) {
    // Array elements are matched as stored, so they are never folded.
    if (d_.jsonArrays) {
      auto txt = jsonList(c.OpWord(), c.Value(), vc);
      if (!txt) return Fail(txt.error());
      expr(st_, col, itemType, [&] { st_.Bind(json::Value::String(std::move(*txt))); });
      return {};
    }
    Status items;
    expr(st_, col, itemType, [&] { items = bindList(c, "", false, vc); });
    return items;
  }

  Status like(const std::string& col, std::string_view prefix, std::string_view suffix, const ast::Value* v, bool ci,
              std::string_view vc) {
    if (!v) return Fail(Errorf("{}: LIKE requires a value on {}", d_.name, col));
    auto [s, ok] = v->AsString();
    if (!ok) return Fail(Errorf("{}: LIKE requires a string value on {}", d_.name, col));
    std::string pattern = LikePattern(prefix, config::ApplyCase(vc, s), suffix);
    if (ci && d_.ilike) {
      st_.Append(col);
      st_.Append(" ILIKE ");
      st_.Bind(json::Value::String(std::move(pattern)));
      st_.Append(kLikeEscapeClause);
      return {};
    }
    if (ci) pattern = text::ToLower(pattern);
    column(col, ci);
    st_.Append(" LIKE ");
    st_.Bind(json::Value::String(std::move(pattern)));
    st_.Append(kLikeEscapeClause);
    return {};
  }

  Status contains(const Comparison& c, const std::string& col) {
    if (!c.OnArrayField()) return like(col, "%", "%", c.Value(), c.CaseInsensitive, c.ValueCase);
    const std::string_view itemType = arrayItemType(c);
    auto b = ConvertValue(d_.values, c.Value(), itemType, c.ValueCase, now_);
    if (!b) return Fail(b.error());
    if (d_.jsonArrays) {
      std::string txt;
      json::Writer w(txt, false, json::Escaping::Plain);
      w.BeginArray();
      if (auto s = w.Write(b->V); !s) {
        return Fail(
            failure::Wrap(fmt::format("{}: cannot encode array operand: {}", d_.name, s.error().message()), s.error()));
      }
      w.EndArray();
      d_.containsExpr(st_, col, itemType, [&] { st_.Bind(json::Value::String(std::move(txt))); });
      return {};
    }
    d_.containsExpr(st_, col, itemType, [&] {
      st_.BeginList();
      st_.BindItem(std::move(b->V));
    });
    return {};
  }

  const sqlDialect& d_;
  const config::Config& cfg_;
  const text::Instant now_;
  // Read once per generation: every table and column name goes through it.
  const ast::IdentQuoter quoter_;
  SQLStatement& st_;
  // The filter's tree, which owns the lists bound as they are.
  ast::ConditionPtr tree_;
};

Status projection(const ast::Query& q, const config::Config& cfg, const sqlDialect& d, const sqlBuilder& b,
                  SQLStatement& st) {
  auto projected = ProjectedNames(d.name, q, cfg);
  if (!projected) return Fail(projected.error());
  if (!*projected) {
    st.Append('*');
    return {};
  }
  const std::vector<std::string_view>& names = **projected;
  for (size_t i = 0; i < names.size(); ++i) {
    auto id = b.ident(sqlPhysicalName(cfg, names[i], d.backend));
    if (!id) return Fail(id.error());
    if (i > 0) st.Append(", ");
    st.Append(*id);
  }
  return {};
}

Res<Result> generateSQL(const ast::Query& q, const config::Config& cfg, const GenOptions& opts, const sqlDialect& d) {
  SQLStatement st(d.numberedPlaceholders);
  sqlBuilder b(d, cfg, opts.now(), st);
  st.Append("SELECT ");
  if (auto s = projection(q, cfg, d, b, st); !s) return Fail(s.error());

  auto table = b.ident(sqlTable(q, cfg, d));
  if (!table) return Fail(table.error());
  st.Append(" FROM ");
  st.Append(*table);

  if (const Filter filter = FilterOf(q, opts); !filter.empty()) {
    // A filter always writes a predicate or an opening parenthesis.
    st.Append(" WHERE ");
    if (auto s = b.condition(filter); !s) return Fail(s.error());
  }

  auto keys = SortKeys(d.name, q);
  if (!keys) return Fail(keys.error());
  for (size_t i = 0; i < keys->size(); ++i) {
    const SortKey& k = (*keys)[i];
    auto col = b.ident(sqlPhysicalName(cfg, k.Field, d.backend));
    if (!col) return Fail(col.error());
    st.Append(i == 0 ? " ORDER BY " : ", ");
    st.Append(*col);
    st.Append(' ');
    st.Append(ast::Word(k.Dir));
  }

  const Page page = PageOf(cfg, q);
  if (page.Limit > 0) {
    st.Append(fmt::format(" LIMIT {}", page.Limit));
  } else if (page.Offset > 0 && d.offsetNeedsLimit) {
    // The largest row count stands for "no limit".
    st.Append(" LIMIT 18446744073709551615");
  }
  if (page.Offset > 0) st.Append(fmt::format(" OFFSET {}", page.Offset));

  Result r;
  r.Backend = std::string(d.name);
  r.Warnings = collectIndexWarnings(q, cfg, opts.Scope);
  if (opts.KeepStatement) {
    r.Statement = std::move(st);
  } else {
    r.SQL = st.Text();
    r.Args = st.Args();
  }
  return r;
}

}  // namespace

config::BackendName SQLGenerator::Backend() const { return config::BackendName::SQL; }

failure::Result<Result> SQLGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                               const GenOptions& opts) const {
  return generateSQL(query, cfg, opts, kPostgresDialect);
}

config::BackendName MySQLGenerator::Backend() const { return config::BackendName::MySQL; }

failure::Result<Result> MySQLGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                                 const GenOptions& opts) const {
  return generateSQL(query, cfg, opts, kMySQLDialect);
}

}  // namespace palimbra::gen
