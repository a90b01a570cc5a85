/*
 * Turns the operands of a query tree into the JSON values a back end binds, with a ValueRules
 * record choosing the date form and the words that open error messages. ConvertValue handles one
 * operand by field type. Lists pass through listOperand for their shape and are then either
 * converted element by element in ForEachListElement, which ListElements collects into a vector,
 * or only checked in CheckedList, which hands back the tree's own array. Dates in both the single
 * and the converting list path go through dateText, so one rule set gives the same form in each.
 * Nothing here keeps state between calls, and the current time is a parameter.
 */
#include "gen/values.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "config/accessors.h"
#include "config/records.h"
#include "gen/gen.h"
#include "text/casefold.h"
#include "text/quote.h"

namespace palimbra::gen {

using failure::Errorf;
using failure::Fail;

// Servers of the MySQL family drop the offset of a date-time text without a
// word, which would shift the comparison by the offset.
std::string UTCDateText(std::string s) {
  // A text ending in Z is returned without being parsed, and one that does not parse or cannot be
  // formatted comes back as written, so this step never fails. For example, 10:00:00+02:00 becomes
  // 08:00:00 UTC on the same day.
  if (s.empty() || s.back() == 'Z') return s;
  auto t = text::ParseRFC3339(s);
  if (!t) return s;
  std::string utc;
  if (!text::FormatRFC3339NanoChecked(*t, utc)) return s;
  return utc;
}

// Unparsable text is returned unchanged rather than reported. Flooring moves to the earlier second
// on both sides of 1970: half a second before the epoch becomes 23:59:59, where truncating towards
// zero would give 00:00:00 of the next day.
std::string WholeSecondUTCText(std::string s) {
  auto t = ast::ParseDate(s);
  if (!t) return s;
  std::string out;
  if (!text::FormatRFC3339NanoChecked(std::chrono::floor<std::chrono::seconds>(*t), out)) return s;
  return out;
}

failure::Result<std::string> RelativeDateText(std::string_view word, const ast::Value& v, text::Instant now,
                                              bool wholeSeconds) {
  auto t = ResolveRelative(now, v.Unit, v.Amount);
  if (!t) return Fail(failure::Wrap(fmt::format("{}: {}", word, t.error().message()), t.error()));
  // Rounded the same way as WholeSecondUTCText rounds written dates, so relative and written dates
  // compare at the same precision.
  if (wholeSeconds) *t = std::chrono::floor<std::chrono::seconds>(*t);
  return TimestampText(word, *t);
}

// Text that is not a date is passed on as it is, without the true mark that a converted timestamp
// carries. The only error comes from TimestampText, when a parsed date cannot be written.
failure::Result<Converted> DateTimestamp(std::string_view word, std::string s) {
  auto t = ast::ParseDate(s);
  if (!t) return Converted{json::Value::String(std::move(s))};
  auto txt = TimestampText(word, *t);
  if (!txt) return Fail(txt.error());
  return Converted{json::Value::String(std::move(*txt)), true};
}

namespace {

// A date text in the rules' form.
failure::Result<Converted> dateText(const ValueRules& rules, std::string s) {
  switch (rules.Dates) {
    case DateTexts::AsWritten:
      return Converted{json::Value::String(std::move(s))};
    case DateTexts::UTC:
      return Converted{json::Value::String(UTCDateText(std::move(s)))};
    case DateTexts::Timestamp:
      return DateTimestamp(rules.Word, std::move(s));
    case DateTexts::WholeSecondUTC:
      return Converted{json::Value::String(WholeSecondUTCText(std::move(s)))};
  }
  // Reached only if Dates holds a value outside the enumeration; the text is then kept as written.
  return Converted{json::Value::String(std::move(s))};
}

}  // namespace

failure::Result<Converted> ConvertValue(const ValueRules& rules, const ast::Value* v, std::string_view type,
                                        std::string_view valueCase, text::Instant now) {
  const std::string_view word = rules.Word;
  if (!v) return Fail(Errorf("{}: {}", word, rules.MissingValue));
  // Tested before the field type, because a relative date has to be resolved against `now`
  // whatever the type says. The result is marked true even when the rules keep written dates as
  // they are.
  if (v->Kind == ast::ValueKind::RelativeDate) {
    auto txt = RelativeDateText(word, *v, now, rules.Dates == DateTexts::WholeSecondUTC);
    if (!txt) return Fail(txt.error());
    return Converted{json::Value::String(std::move(*txt)), true};
  }
  // valueCase is not applied to a single date.
  if (type == ast::kDate) {
    auto [s, ok] = v->AsString();
    if (!ok) return Fail(Errorf("{}: date value is not text", word));
    return dateText(rules, std::move(s));
  }
  if (type == ast::kEnum || type == ast::kString) {
    if (!v->V || !v->V->IsString()) return Fail(Errorf("{}: {} value is not text", word, type));
    // A text that keeps its case is the tree's own value, whose contents a
    // long text shares rather than copies.
    if (valueCase != config::kCaseLower && valueCase != config::kCaseUpper) return Converted{*v->V};
    return Converted{json::Value::String(config::ApplyCase(valueCase, v->V->str()))};
  }
  if (type == ast::kNumber) {
    auto [n, ok] = v->AsFloat();
    if (!ok) return Fail(Errorf("{}: number value is not numeric", word));
    // The response cannot carry it and no database compares with it.
    if (!std::isfinite(n)) return Fail(Errorf("{}: number value is not finite", word));
    return Converted{json::Value::Number(n)};
  }
  if (type == ast::kBoolean) {
    auto [b, ok] = v->AsBool();
    if (!ok) return Fail(Errorf("{}: boolean value is not a boolean", word));
    return Converted{json::Value::Bool(b)};
  }
  // A type with no branch above is an error, so a new field type needs its own branch here before
  // it can be bound.
  return Fail(Errorf("{}: cannot bind a value for field type {}", word, text::Quote(type)));
}

// A `count` of 0 accepts one or more items; any other count must match exactly, so a count of 2
// with three items fails with "requires exactly 2 values, got 3". The returned pointer refers into
// `value` and must not outlive it.
failure::Result<const json::Value*> listOperand(std::string_view word, std::string_view op, const ast::Value* value,
                                                size_t count) {
  if (!value) return Fail(Errorf("{}: operator {} requires a value", word, text::Quote(op)));
  if (!value->V || !value->V->IsArray()) {
    return Fail(Errorf("{}: operator {} requires an array value", word, text::Quote(op)));
  }
  const size_t n = value->V->size();
  if (count > 0 && n != count) {
    return Fail(Errorf("{}: operator {} requires exactly {} values, got {}", word, text::Quote(op), count, n));
  }
  if (count == 0 && n == 0) return Fail(Errorf("{}: operator {} requires at least one value", word, text::Quote(op)));
  return &*value->V;
}

namespace {

// Only scalars can be written as list elements; anything else reaches here
// only from a tree that skipped validation.
failure::Status checkListElement(std::string_view word, std::string_view op, size_t i, const json::Value& e) {
  // Null, arrays and objects are refused here. The index in the message counts from 0.
  if (!e.IsString() && !e.IsNumber() && !e.IsBool()) {
    return Fail(
        Errorf("{}: operator {} element {} is a JSON {}; list elements must be texts, numbers "
               "or booleans",
               word, text::Quote(op), i, json::KindName(e.kind())));
  }
  if (e.IsNumber() && !std::isfinite(e.AsDouble())) {
    return Fail(Errorf("{}: operator {} element {} is not a finite number", word, text::Quote(op), i));
  }
  return {};
}

}  // namespace

// Every element is checked before the first conversion that can fail, so
// the first error is the one a check of the whole list finds, whatever the
// conversions would say. When none can fail, one pass does both.
failure::Status ForEachListElement(const ValueRules& rules, std::string_view op, const ast::Value* v, size_t count,
                                   std::string_view valueCase, std::string_view type,
                                   const std::function<void(json::Value&&)>& each) {
  const std::string_view word = rules.ListWord;
  auto list = listOperand(word, op, v, count);
  if (!list) return Fail(list.error());
  const bool dates = type == ast::kDate && rules.Dates != DateTexts::AsWritten;
  // Of the forms in dateText, only Timestamp can return an error; the others fall back to the
  // input text. A new form that can fail must be included here, or a conversion error at element 0
  // would hide a null at element 1.
  const bool mayFail = dates && rules.Dates == DateTexts::Timestamp;
  if (mayFail) {
    json::ItemCursor check(**list);
    for (size_t i = 0; const json::Value* e = check.Next(); ++i) {
      if (auto st = checkListElement(word, op, i, *e); !st) return st;
    }
  }
  json::ItemCursor items(**list);
  json::Value e;
  for (size_t i = 0; items.CopyNext(e); ++i) {
    if (!mayFail) {
      if (auto st = checkListElement(word, op, i, e); !st) return st;
    }
    if (dates && e.IsString()) {
      auto d = dateText(rules, e.TakeString());
      if (!d) return Fail(d.error());
      // TakeString has emptied `e`, so it must be refilled before the case step and `each` read
      // it. Elements that are not texts skip the conversion.
      e = std::move(d->V);
    }
    if (!valueCase.empty() && e.IsString()) e = config::ApplyCaseAny(valueCase, e);
    // On a later failure `each` has already received the earlier elements, so a caller must
    // discard what it gathered when the status is an error.
    each(std::move(e));
  }
  return {};
}

// Applies the same tests and messages as checkListElement, but on item views, so no element is
// copied. Neither date form nor case is applied: this fits only lists that can be bound exactly as
// they stand.
failure::Result<const json::Value*> CheckedList(const ValueRules& rules, std::string_view op, const ast::Value* v,
                                                size_t count) {
  auto list = listOperand(rules.ListWord, op, v, count);
  if (!list) return list;
  // Plain integers are finite numbers throughout: nothing to look at.
  if ((*list)->PlainIntegerItems()) return list;
  json::ItemCursor items(**list);
  json::ItemView e;
  for (size_t i = 0; items.NextView(e); ++i) {
    if (e.kind != json::Kind::String && e.kind != json::Kind::Number && e.kind != json::Kind::Bool) {
      return Fail(
          Errorf("{}: operator {} element {} is a JSON {}; list elements must be texts, numbers "
                 "or booleans",
                 rules.ListWord, text::Quote(op), i, json::KindName(e.kind)));
    }
    if (e.kind == json::Kind::Number && !e.PlainInteger() && !std::isfinite(e.Number())) {
      return Fail(Errorf("{}: operator {} element {} is not a finite number", rules.ListWord, text::Quote(op), i));
    }
  }
  return list;
}

failure::Result<std::vector<json::Value>> ListElements(const ValueRules& rules, std::string_view op,
                                                       const ast::Value* v, size_t count, std::string_view valueCase,
                                                       std::string_view type) {
  std::vector<json::Value> out;
  // Guarded because a missing operand is only reported by the call below.
  if (v && v->V) out.reserve(v->V->size());
  auto st =
      ForEachListElement(rules, op, v, count, valueCase, type, [&](json::Value&& e) { out.push_back(std::move(e)); });
  if (!st) return Fail(st.error());
  return out;
}

failure::Result<std::string> TextOperand(const ValueRules& rules, std::string_view op, const ast::Value* v) {
  if (!v) return Fail(Errorf("{}: operator {} requires a value", rules.Word, text::Quote(op)));
  auto [s, ok] = v->AsString();
  if (!ok) return Fail(Errorf("{}: operator {} requires a string value", rules.Word, text::Quote(op)));
  return s;
}

json::Value FoldCase(json::Value v) {
  if (!v.IsString()) return v;
  return json::Value::String(text::ToLower(v.str()));
}

// Only `text` is escaped; `prefix` and `suffix` go in raw, so wildcards in them keep their
// meaning. With % on both sides and E standing for kLikeEscape, the text 5%_a gives %5E%E_a%.
std::string LikePattern(std::string_view prefix, std::string_view text, std::string_view suffix) {
  std::string pattern;
  pattern.reserve(prefix.size() + text.size() + text.size() / 8 + suffix.size());
  pattern += prefix;
  for (char ch : text) {
    // The escape character must itself be escaped, or one inside the text would change how the
    // character after it is read.
    if (ch == '%' || ch == '_' || ch == kLikeEscape) pattern += kLikeEscape;
    pattern += ch;
  }
  pattern += suffix;
  return pattern;
}

}  // namespace palimbra::gen
