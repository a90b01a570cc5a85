// Column types and printed-back value lists of the two SQL servers.

#include <algorithm>
#include <cctype>

#include "ast/ast.h"
#include "draft/servers.h"

namespace palimbra::draft {

namespace {

bool oneOf(std::string_view t, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so bytes above 127 go through unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits printed SQL into its string literals and a skeleton of the rest,
// without spaces and parentheses, each literal standing as "L". Backslashes
// inside a literal mean escapes on one server and themselves on the other,
// so a literal holding one is not read at all.
bool skeleton(std::string_view text, std::string& skel, std::vector<std::string>& lits) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      std::string lit;
      size_t j = i + 1;
      for (;; ++j) {
        // Text that ends inside a literal fails the whole read, so a cut-off list never yields
        // some of its values.
        if (j >= text.size()) return false;
        if (text[j] == '\\') return false;
        if (text[j] == '\'') {
          // A doubled quote is one quote of the value: 'b''c' reads as b'c. A lone quote closes
          // the literal.
          if (j + 1 < text.size() && text[j + 1] == '\'') {
            lit.push_back('\'');
            ++j;
            continue;
          }
          break;
        }
        lit.push_back(text[j]);
      }
      lits.push_back(std::move(lit));
      skel.push_back('L');
      // j rests on the closing quote, and the loop's own increment then steps past it.
      i = j;
    } else if (c != ' ' && c != '(' && c != ')' && c != '\n' && c != '\t') {
      skel.push_back(c);
    }
  }
  // Casts say nothing about the values: 'a'::text, (ARRAY[...])::text[].
  std::string out;
  // 'a'::text, 'b'::text arrives here as L::text,L::text and leaves as L,L. Spaces are already
  // gone, so a two-word type such as character varying is one run of letters. Brackets belong to a
  // cast only as the pair [], which keeps the bracket closing ARRAY[L::text] in place.
  for (size_t i = 0; i < skel.size(); ++i) {
    if (skel.compare(i, 2, "::") == 0) {
      i += 2;
      while (i < skel.size() && (std::isalnum(static_cast<unsigned char>(skel[i])) || skel[i] == '_' ||
                                 (skel[i] == '[' && i + 1 < skel.size() && skel[i + 1] == ']') ||
                                 (skel[i] == ']' && i > 0 && skel[i - 1] == '['))) {
        ++i;
      }
      // The scan stopped on the first character after the cast; stepping back lets the loop's
      // increment land on it, so it is still copied or read as another cast.
      --i;
      continue;
    }
    out.push_back(skel[i]);
  }
  skel = std::move(out);
  return true;
}

// The skeleton a plain list of n literals must have: 3 gives L,L,L and 0 gives an empty text.
std::string listOf(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "L" : ",L";
  return out;
}

// A quote character inside the name is doubled, as both servers print quoted identifiers: a"b
// becomes "a""b".
std::string quotedWith(std::string_view name, char q) {
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

}  // namespace

// Names are matched exactly, case included. ItemType stays empty, since an array is looked up by
// its element's name and the result describes only that element.
std::optional<ColumnFit> PostgresTypeFit(std::string_view t) {
  ColumnFit f;
  if (oneOf(t, {"text", "varchar", "bpchar"})) {
    f.Type = ast::kString;
    f.TextLike = true;
  } else if (t == "citext") {
    f.Type = ast::kString;
    f.CaseInsensitive = true;
  } else if (t == "uuid") {
    f.Type = ast::kString;
    f.ExactOnly = true;
  } else if (oneOf(t, {"int2", "int4", "int8", "numeric", "float4", "float8"})) {
    f.Type = ast::kNumber;
  } else if (t == "bool") {
    f.Type = ast::kBoolean;
  } else if (oneOf(t, {"date", "timestamp", "timestamptz"})) {
    f.Type = ast::kDate;
  } else {
    return std::nullopt;
  }
  return f;
}

std::optional<ColumnFit> MySQLTypeFit(std::string_view dataType, std::string_view columnType) {
  const std::string d = lower(dataType);
  const std::string c = lower(columnType);
  ColumnFit f;
  if (oneOf(d, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"})) {
    f.Type = ast::kString;
    f.TextLike = true;
  } else if (d == "enum") {
    // Only the type is settled here; the values stay in the column type's text, which
    // SQLLiteralList can read.
    f.Type = ast::kEnum;
  } else if (d == "tinyint" && c.starts_with("tinyint(1)")) {
    // This case must precede the number list, which also holds tinyint. The prefix test lets
    // tinyint(1) unsigned count as boolean too, while tinyint(4) falls through to number.
    f.Type = ast::kBoolean;
  } else if (oneOf(d, {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal", "float", "double"})) {
    f.Type = ast::kNumber;
  } else if (oneOf(d, {"date", "datetime", "timestamp"})) {
    f.Type = ast::kDate;
  } else {
    return std::nullopt;
  }
  return f;
}

std::optional<std::vector<std::string>> SQLLiteralList(std::string_view text) {
  std::string skel;
  std::vector<std::string> lits;
  std::string_view body = text;
  if (lower(body.substr(0, 4)) == "enum") body.remove_prefix(4);
  // The skeleton drops parentheses, so the list's own pair is checked here.
  if (body.size() < 2 || body.front() != '(' || body.back() != ')') return std::nullopt;
  body = body.substr(1, body.size() - 2);
  // Comparing the whole skeleton rejects anything besides literals and commas. enum('a','b''c')
  // gives L,L and the values a and b'c, whereas ('a',1) gives L,1 and is refused, as is an empty
  // list.
  if (!skeleton(body, skel, lits) || lits.empty() || skel != listOf(lits.size())) return std::nullopt;
  return lits;
}

std::optional<std::vector<std::string>> CheckInList(std::string_view clause, std::string_view column) {
  std::string skel;
  std::vector<std::string> lits;
  if (!skeleton(clause, skel, lits) || lits.empty()) return std::nullopt;
  if (skel.starts_with("CHECK")) skel.erase(0, 5);
  const std::string list = listOf(lits.size());
  // The column may be printed bare, in double quotes or in backticks. Its case must match in all
  // three.
  for (const std::string& ref : {std::string(column), quotedWith(column, '"'), quotedWith(column, '`')}) {
    // PostgreSQL prints IN as = ANY (ARRAY[...]). CHECK ((status)::text = ANY (ARRAY['a'::text,
    // 'b'::text])) is reduced to status=ANYARRAY[L,L] before this comparison.
    if (skel == ref + "=ANYARRAY[" + list + "]") return lits;
    // The exact length leaves room for just the name, two letters and the list, so a clause with a
    // further condition fails. `status` in ('a','b') has 8 + 2 + 3 = 13 characters. Testing the
    // length first also keeps substr within range.
    if (skel.size() == ref.size() + 2 + list.size() && skel.starts_with(ref) &&
        lower(skel.substr(ref.size(), 2)) == "in" && skel.ends_with(list)) {
      return lits;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ExactOperators() {
  return {std::string(ast::Word(ast::Operator::Equals)), std::string(ast::Word(ast::Operator::NotEquals)),
          std::string(ast::Word(ast::Operator::In)),     std::string(ast::Word(ast::Operator::NotIn)),
          std::string(ast::Word(ast::Operator::IsNull)), std::string(ast::Word(ast::Operator::IsNotNull))};
}

}  // namespace palimbra::draft
