/*
 * Assembles the system prompt as one string, mixing fixed instructions with three things taken
 * from the call: the entity name, today's date and one line for each queryable field. SystemPrompt
 * drives the rest: it asks fieldsCarryLabels whether a note about labels is needed, then has
 * describeFieldForPrompt write the field lines. Sentences further down refer to parts of those
 * lines, such as the leading name, the type and the synonyms, so the line format and the wording
 * have to change together. Nothing is kept between calls.
 */
#include "planner/prompt.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/accessors.h"
#include "text/quote.h"

namespace palimbra::planner {

namespace {

// The example tree is fixed on purpose: it shows the shape, and naming the
// configuration's own fields in it made models copy the example's values.
constexpr std::string_view kExampleTree =
    R"({"version":"1.0","entity":"Order","filter":{"type":"logical","op":"AND","children":[)"
    R"({"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"DELIVERED"}},)"
    R"({"type":"comparison","field":"createdAt","operator":"after","value":{"kind":"relative_date","unit":"day","amount":-30}},)"
    R"({"type":"comparison","field":"amount","operator":"between","value":{"kind":"array","v":[100,500]}}]},)"
    R"("sort":[{"field":"createdAt","dir":"DESC"}],"limit":50})";

// The separator goes in front of every item but the first, so an empty list adds nothing and a
// single item stands alone; "A" and "B" with "," give A,B. Items are appended as they are, without
// quoting.
template <class Names>
void appendJoined(std::string& out, const Names& items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
}

}  // namespace

// Fields that are not queryable are passed over because SystemPrompt prints no line for them: a
// display name there would call for a note about a label the model cannot see.
bool fieldsCarryLabels(const config::Config& cfg) {
  for (const config::Field& f : cfg.Fields) {
    if (config::EffectiveQueryable(f) && !f.Extra->DisplayName.empty()) return true;
  }
  return false;
}

// Each optional part brings its own leading space, so a part left out leaves no gap. The name has
// to stay first, since the label note tells the model to look for it there. f.Extra is
// dereferenced throughout and must be set.
std::string describeFieldForPrompt(const config::Field& f) {
  std::string line = fmt::format("- {} ({})", f.Name, f.Type);
  if (!f.Extra->DisplayName.empty()) line += " label=" + text::Quote(f.Extra->DisplayName);
  if (!f.Description.empty()) line += " desc=" + text::Quote(f.Description);
  if (!f.Extra->ValueHint.empty()) line += " hint=" + text::Quote(f.Extra->ValueHint);
  // Both conditions count: values configured on a field of another type are not shown, and an enum
  // without values gets no empty brackets.
  if (f.Type == ast::kEnum && !f.Extra->Values.empty()) {
    line += " values=[";
    appendJoined(line, f.Extra->Values, ",");
    line += "]";
  }
  line += " operators=[" + ast::JoinOperators(config::EffectiveOperators(f)) + "]";
  if (!f.Synonyms.empty()) {
    line += " synonyms=[";
    appendJoined(line, f.Synonyms, ",");
    line += "]";
  }
  // Only the exception is marked; a line without this word describes a field that can be sorted
  // on.
  if (!config::EffectiveSortable(f)) line += " not-sortable";
  line += "\n";
  return line;
}

std::string SystemPrompt(const config::Config& cfg, text::Instant now) {
  text::CivilTime day = text::ToCivil(now);
  std::string p;
  // Saves regrowing the string while it is built; it is not a limit, and a long field list still
  // grows past it.
  p.reserve(4096);
  p += "You translate a user's natural-language request into a JSON Query AST.\n";
  p += "Return ONLY the JSON object \u2014 no prose, no markdown fences.\n";
  p += "This is a read-only query builder: never invent fields, operators, or enum values.\n\n";
  p += fmt::format("Entity: {}\n", cfg.Entity);
  // Zero padding keeps the ISO form: year 2025, month 3, day 7 prints as 2025-03-07.
  p += fmt::format("Today (UTC): {:04d}-{:02d}-{:02d}\n", day.year, day.month, day.day);
  p += "For relative times like \"last 30 days\", use a relative_date value: "
       "{\"kind\":\"relative_date\",\"unit\":\"day\",\"amount\":-30}. "
       "Units: minute, hour, day, week, month, year.\n\n";
  p += "Allowed fields:\n";
  if (fieldsCarryLabels(cfg)) {
    p += "Some fields below show a label=\"\u2026\" for context \u2014 always reference the field by the name shown "
         "first on its line, never by its label.\n";
  }
  for (const config::Field& f : cfg.Fields) {
    if (config::EffectiveQueryable(f)) p += describeFieldForPrompt(f);
  }
  p += "\n";
  p += "AST shape (example):\n";
  p += kExampleTree;
  p += "\nValue kinds: string, number, boolean, enum, array, date, relative_date.\n";
  // Offsets the fixed example, which shows status as an enum: where the configuration declares
  // status as a string, the model has to send the string kind instead.
  p += "Use the kind that matches the field's declared type above, not the kind the example happens to show: a "
       "string field takes {\"kind\":\"string\"}, and only a field listed as enum takes {\"kind\":\"enum\"}.\n";
  p += "Combine predicates with logical nodes: {\"type\":\"logical\",\"op\":\"AND|OR|NOT\",\"children\":[...]}.\n";
  p += "Omit any part you don't need (filter, sort, limit, select).\n\n";
  p += "If the request needs a field, operator, or enum value that is NOT listed above, do not substitute a different "
       "field and do not guess.\n";
  p += "Instead return exactly: {\"unsupported\":\"<short reason naming what is missing>\"}\n";
  // Relies on the synonyms=[...] part of the field lines; renaming that part there would leave
  // this sentence pointing at nothing.
  p += "Only decline for genuinely missing vocabulary \u2014 a phrasing that matches a listed field's synonyms is "
       "supported.\n";
  return p;
}

}  // namespace palimbra::planner
