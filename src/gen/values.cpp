#include "gen/values.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "config/config.h"
#include "gen/gen.h"
#include "text/casefold.h"
#include "text/quote.h"

namespace palimbra::gen {

using failure::Errorf;
using failure::Fail;

// Servers of the MySQL family drop the offset of a date-time text without a
// word, which would shift the comparison by the offset.
std::string UTCDateText(std::string s) {
  if (s.empty() || s.back() == 'Z') return s;
  auto t = text::ParseRFC3339(s);
  if (!t) return s;
  std::string utc;
  if (!text::FormatRFC3339NanoChecked(*t, utc)) return s;
  return utc;
}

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
  if (wholeSeconds) *t = std::chrono::floor<std::chrono::seconds>(*t);
  return TimestampText(word, *t);
}

failure::Result<Converted> DateTimestamp(std::string_view word, std::string s) {
  auto t = ast::ParseDate(s);
  if (!t) return Converted{json::Value::String(std::move(s))};
  auto txt = TimestampText(word, *t);
  if (!txt) return Fail(txt.error());
  return Converted{json::Value::String(std::move(*txt)), true};
}

failure::Result<Converted> ConvertValue(std::string_view word, const std::optional<ast::Value>& v,
                                        std::string_view type, std::string_view valueCase, text::Instant now,
                                        DateTexts dates) {
  if (!v) return Fail(Errorf("{}: operator requires a value", word));
  if (v->Kind == ast::kRelativeDate) {
    auto txt = RelativeDateText(word, *v, now);
    if (!txt) return Fail(txt.error());
    return Converted{json::Value::String(std::move(*txt)), true};
  }
  if (type == ast::kDate) {
    auto [s, ok] = v->AsString();
    if (!ok) return Fail(Errorf("{}: date value is not text", word));
    if (dates == DateTexts::AsWritten) return Converted{json::Value::String(std::move(s))};
    return Converted{json::Value::String(UTCDateText(std::move(s)))};
  }
  if (type == ast::kEnum || type == ast::kString) {
    auto [s, ok] = v->AsString();
    if (!ok) return Fail(Errorf("{}: {} value is not text", word, type));
    return Converted{json::Value::String(config::ApplyCase(valueCase, s))};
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
  return Fail(Errorf("{}: cannot bind a value for field type {}", word, text::Quote(type)));
}

// Only scalars can be written as list elements; anything else reaches here
// only from a tree that skipped validation.
failure::Result<std::vector<json::Value>> ListElements(std::string_view word, std::string_view op,
                                                       const std::optional<ast::Value>& v, size_t count,
                                                       std::string_view valueCase, std::string_view type,
                                                       DateTexts dates) {
  auto elems = sliceValue(word, op, v, count);
  if (!elems) return elems;
  for (size_t i = 0; i < elems->size(); ++i) {
    const json::Value& e = (*elems)[i];
    if (!e.is_string() && !e.is_number() && !e.is_bool()) {
      return Fail(
          Errorf("{}: operator {} element {} is a JSON {}; list elements must be texts, numbers "
                 "or booleans",
                 word, text::Quote(op), i, json::KindName(e.kind())));
    }
    if (e.is_number() && !std::isfinite(e.as_double())) {
      return Fail(Errorf("{}: operator {} element {} is not a finite number", word, text::Quote(op), i));
    }
  }
  if (type == ast::kDate && dates == DateTexts::UTC) {
    for (json::Value& e : *elems) {
      if (e.is_string()) e = json::Value::String(UTCDateText(e.str()));
    }
  }
  return config::ApplyCaseElems(valueCase, std::move(*elems));
}

json::Value FoldCase(json::Value v) {
  if (!v.is_string()) return v;
  return json::Value::String(text::ToLower(v.str()));
}

std::string LikePattern(std::string_view prefix, std::string_view text, std::string_view suffix) {
  std::string pattern = fmt::format("{}{}{}", prefix, text, suffix);
  size_t trailing = 0;
  while (trailing < pattern.size() && pattern[pattern.size() - 1 - trailing] == '\\') ++trailing;
  if (trailing % 2 == 1) pattern += '\\';
  return pattern;
}

}  // namespace palimbra::gen
