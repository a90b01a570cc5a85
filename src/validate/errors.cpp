/*
 * Renders validation findings as text, as JSON and as an error value, and limits by size what a
 * collector keeps. ToError gets its text from ValidationErrors::Error, which joins the texts of
 * the single findings; both Add overloads end in the one that charges the budget.
 */
#include "validate/errors.h"

#include <utility>

namespace palimbra::validate {

std::string ValidationError::Error() const {
  std::string out;
  out.reserve(Path.size() + 2 + Message.size());
  out += Path;
  out += ": ";
  out += Message;
  if (!Suggestions.empty()) {
    out += " (did you mean: ";
    for (size_t i = 0; i < Suggestions.size(); ++i) {
      if (i) out += ", ";
      out += Suggestions[i];
    }
    out += "?)";
  }
  return out;
}

std::string ValidationErrors::Error() const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) {
    std::string one = Errors[i].Error();
    // The i > 0 test keeps the first finding whatever its size. The finding that did not fit is
    // counted too: with 10 findings, stopping at i = 7 ends in "; and 3 more", and that ending
    // comes on top of the limit.
    if (i > 0 && out.size() + 2 + one.size() > kMaxErrorTextBytes) {
      out += "; and " + std::to_string(Errors.size() - i) + " more";
      break;
    }
    if (i) out += "; ";
    out += one;
  }
  return out;
}

failure::Error ToError(ValidationErrors errs) {
  // Taken first, because errs is moved into the payload below.
  std::string text = errs.Error();
  return failure::Error(std::move(text)).WithPayload(std::move(errs));
}

json::Value ToJSON(const ValidationError& e) {
  json::Value o = json::Value::Object();
  o.Add("code", json::Value::String(std::string(Word(e.Code))));
  o.Add("path", json::Value::String(e.Path));
  if (!e.Field.empty()) o.Add("field", json::Value::String(e.Field));
  o.Add("message", json::Value::String(e.Message));
  if (!e.Suggestions.empty()) {
    json::Value s = json::Value::Array();
    for (const std::string& name : e.Suggestions) s.Push(json::Value::String(name));
    o.Add("suggestions", std::move(s));
  }
  return o;
}

void Findings::Add(ValidationError e) {
  // Tested before charging, so the finding that crosses the budget is still stored.
  if (full()) return;
  size_t size = kPerFindingCharge + e.Path.size() + e.Field.size() + e.Message.size();
  for (const std::string& s : e.Suggestions) size += s.size();
  used_ += size;
  list_.emplace_back(std::move(e));
}

void Findings::Add(Finding code, std::string path, std::string field, std::string message,
                   std::vector<std::string> suggestions) {
  if (full()) return;
  Add(ValidationError{code, std::move(path), std::move(field), std::move(message), std::move(suggestions)});
}

}  // namespace palimbra::validate
