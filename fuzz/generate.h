// What the generate targets share: the request built around a fuzz input,
// one run per back end, and the checks on a generated document.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config/accessors.h"
#include "json/writer.h"
#include "text/casefold.h"
#include "text/space.h"

namespace palimbra::fuzz {

// Any JSON object as the variable part of a generate request (the tree, the
// scope, options; the configuration too when the input brings one). Without
// its own configuration the request gets `config`, without its own scope a
// tenant. Empty for inputs that are no JSON object: malformed requests
// belong to the request target.
inline std::optional<json::Value> GenerateRequest(const uint8_t* data, size_t size, const json::Value& config) {
  auto doc = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->IsObject()) return std::nullopt;
  json::Value req = std::move(*doc);
  req.Set("op", json::Value::String("generate"));
  if (req.Find("config") == nullptr) req.Set("config", config);
  if (req.Find("scope") == nullptr) {
    json::Value scope = json::Value::Object();
    scope.Add("tenant_id", json::Value::String("acme"));
    req.Set("scope", std::move(scope));
  }
  return req;
}

struct Generated {
  std::string Request;  // as sent, for the report of a failed check
  json::Value Response;
};

// The request for `backend` through the whole request cycle; empty when it
// holds numbers that JSON cannot (there is nothing to send then).
inline std::optional<Generated> RunBackend(json::Value& req, std::string_view backend) {
  req.Set("backend", json::Value::String(std::string(backend)));
  auto text = json::Encode(req);
  if (!text) return std::nullopt;
  json::Value resp = RunRequest(*text);
  return Generated{std::move(*text), std::move(resp)};
}

namespace internal {

// Every string value in `v` (keys excepted), and every run of whole
// dot-separated segments of it: "items.sku" gives "items", "sku" and itself.
inline void collectNames(const json::Value& v, std::set<std::string>& out) {
  std::vector<const json::Value*> stack{&v};
  while (!stack.empty()) {
    const json::Value* x = stack.back();
    stack.pop_back();
    if (x->IsString()) {
      std::string_view s = x->str();
      std::vector<size_t> cuts{0};
      for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '.') cuts.push_back(i + 1);
      cuts.push_back(s.size() + 1);
      for (size_t a = 0; a + 1 < cuts.size(); ++a)
        for (size_t b = a + 1; b < cuts.size(); ++b) out.emplace(s.substr(cuts[a], cuts[b] - 1 - cuts[a]));
    } else if (x->IsArray()) {
      for (const json::Value& e : x->items()) stack.push_back(&e);
    } else if (x->IsObject()) {
      for (const json::Member& m : x->members()) stack.push_back(&m.second);
    }
  }
}

}  // namespace internal

// The checks on a document back end's answer. A generated document is an
// object, and values from the tree stay values: every key is a word of the
// back end's query language (`words`) or a name the caller gave (the
// configuration's names and paths, the scope's keys), and so is every value
// in a position that names a field (`fieldValues` keys; "_source" items).
// Search requests name only valid indexes, and the request path is made of
// exactly those.
inline void CheckDoc(const Generated& g, const json::Value& req, const std::set<std::string_view>& words,
                     const std::set<std::string_view>& fieldValues) {
  const json::Value* doc = g.Response.Find("doc");
  Check(g.Response.Find("sql") == nullptr && g.Response.Find("args") == nullptr, "SQL from a document back end",
        g.Request);
  if (doc == nullptr) return;
  Check(g.Response.Find("success")->AsBool(), "a document in a failure response", g.Request);
  Check(doc->IsObject(), "the generated document is not an object", g.Request);

  // Request keys match without regard to case, so the input's "Scope" may
  // be the one that counts: every spelling contributes its names.
  std::set<std::string> names;
  for (const json::Member& top : req.members()) {
    if (text::EqualFold(top.first, "config")) internal::collectNames(top.second, names);
    if (text::EqualFold(top.first, "scope") && top.second.IsObject()) {
      // Scope keys count as written and as trimmed, which is how they name a
      // field.
      for (const json::Member& m : top.second.members()) {
        internal::collectNames(json::Value::String(m.first), names);
        internal::collectNames(json::Value::String(std::string(text::TrimSpace(m.first))), names);
      }
    }
  }
  auto named = [&](std::string_view s) { return words.contains(s) || names.contains(std::string(s)); };

  std::vector<const json::Value*> stack{doc};
  while (!stack.empty()) {
    const json::Value* x = stack.back();
    stack.pop_back();
    if (x->IsArray()) {
      for (const json::Value& e : x->items()) stack.push_back(&e);
      continue;
    }
    if (!x->IsObject()) continue;
    for (const json::Member& m : x->members()) {
      Check(named(m.first), "a key that is neither a query word nor a configured name", m.first + "\n" + g.Request);
      // The request's own members (its "path" is the URL) name no field. A
      // scope key spelled like a field-naming word ("field", "path") makes
      // an equality whose string is the caller's value, so a key the caller
      // named does not hold its value to the rule.
      if (x != doc && fieldValues.contains(m.first) && !names.contains(m.first) && m.second.IsString()) {
        Check(named(m.second.str()), "a field path that is not a configured name", m.second.str() + "\n" + g.Request);
      }
      stack.push_back(&m.second);
    }
  }
  if (const json::Value* source = doc->Find("_source"); source != nullptr && source->IsArray()) {
    for (const json::Value& s : source->items()) {
      Check(s.IsString() && named(s.str()), "a returned field that is not a configured name", g.Request);
    }
  }

  const json::Value* index = doc->Find("index");
  if (index == nullptr) return;
  Check(index->IsArray() && !index->items().empty(), "a search request without indexes", g.Request);
  std::string path = "/";
  for (const json::Value& i : index->items()) {
    Check(i.IsString() && config::ValidESIndexName(i.str()), "an invalid index name", g.Request);
    if (path.size() > 1) path += ',';
    path += i.str();
  }
  path += "/_search";
  const json::Value* p = doc->Find("path");
  Check(p != nullptr && p->IsString() && p->str() == path, "the request path is not the index list", g.Request);
}

}  // namespace palimbra::fuzz
