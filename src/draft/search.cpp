// Drafts from the body of an Elasticsearch or OpenSearch mapping answer.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ast/ast.h"
#include "config/backend_name.h"
#include "draft/sources.h"
#include "json/reader.h"

namespace palimbra::draft {

namespace {

using failure::Errorf;
using failure::Fail;

// Both servers refuse mappings nested deeper than 20 objects by default.
constexpr int kMaxMappingDepth = 64;
// Counts every leaf that the walk reaches, including those left out later for their type or name.
constexpr size_t kMaxMappedFields = 2000;

bool oneOf(std::string_view t, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Gives an empty string when the property is no object or has no textual "type"; the walker reads
// an empty type as a plain object.
std::string typeOf(const json::Value& prop) {
  const json::Value* t = prop.IsObject() ? prop.Find("type") : nullptr;
  return t != nullptr && t->IsString() ? t->str() : std::string();
}

// The "properties" of an index's mappings, found in the answer's layouts:
// {index: {mappings: ...}}, {mappings: ...}, or a bare mappings object.
const json::Value* findProperties(const json::Value& body, std::string_view index) {
  // Accepts null, so the result of a Find can be passed in without a check of its own.
  auto props = [](const json::Value* m) -> const json::Value* {
    if (m == nullptr || !m->IsObject()) return nullptr;
    const json::Value* p = m->Find("properties");
    return p != nullptr && p->IsObject() ? p : nullptr;
  };
  if (!body.IsObject()) return nullptr;
  // The layouts are tried from the outside in: a top-level "mappings", then the entry named after
  // the index, then a sole entry under another name. The last serves an alias, since the server
  // answers with the concrete index: asking for "orders" may return {"orders-000001": {"mappings":
  // ...}}. With several entries and no match, none is picked.
  if (const json::Value* p = props(body.Find("mappings"))) return p;
  if (const json::Value* own = body.Find(index); own != nullptr && own->IsObject()) {
    if (const json::Value* p = props(own->Find("mappings"))) return p;
  }
  if (body.members().size() == 1 && body.members()[0].second.IsObject()) {
    if (const json::Value* p = props(body.members()[0].second.Find("mappings"))) return p;
  }
  return props(&body);
}

// Walks a mapping depth first and hands each usable leaf to the builder as one flat field. The
// field count lasts for the walker's lifetime, so each draft needs its own walker; the builder is
// held by reference and must outlive it.
class mappingWalker {
 public:
  mappingWalker(std::string_view backend, Builder& b) : backend_(backend), b_(b) {}

  // `prefix` is the dotted path of the enclosing object, empty at the root, and `nested` the path
  // of the enclosing nested object, empty outside one. With prefix "customer", the property "name"
  // becomes "customer.name".
  void Properties(const json::Value& props, const std::string& prefix, const std::string& nested, int depth) {
    // Bounds the recursion: the root is depth 0, so depths 0 to 63 are walked and an object at
    // depth 64 is noted and skipped.
    if (depth >= kMaxMappingDepth) {
      b_.Note(fmt::format("{}: mapped deeper than {} levels: left out", prefix, kMaxMappingDepth));
      return;
    }
    for (const auto& [name, prop] : props.members()) {
      const std::string path = prefix.empty() ? name : prefix + "." + name;
      if (!prop.IsObject()) {
        b_.Note(fmt::format("{}: not a property mapping: left out", path));
        continue;
      }
      const std::string type = typeOf(prop);
      const json::Value* sub = prop.Find("properties");
      if (type == "nested") {
        if (!nested.empty()) {
          b_.Note(fmt::format("{}: nested object inside the nested object {}: left out", path, nested));
          continue;
        }
        // The path is passed twice: it starts the names of the fields below and becomes their
        // nested path.
        if (sub != nullptr && sub->IsObject()) Properties(*sub, path, path, depth + 1);
        continue;
      }
      // The server leaves "type" out for a plain object, so an empty type means one. `nested` is
      // passed on unchanged, which keeps an object's fields tied to the nested object around it.
      if (type.empty() || type == "object") {
        if (sub != nullptr && sub->IsObject()) {
          Properties(*sub, path, nested, depth + 1);
        } else {
          b_.Note(fmt::format("{}: object without properties: left out", path));
        }
        continue;
      }
      Leaf(path, nested, type, prop);
    }
  }

 private:
  void Leaf(const std::string& path, const std::string& nested, const std::string& type, const json::Value& prop) {
    // The walk goes on past the limit, but only leaf 2001 writes the note, so it appears once.
    if (++count_ > kMaxMappedFields) {
      if (count_ == kMaxMappedFields + 1) {
        b_.Note(fmt::format("more than {} mapped fields: the rest are left out", kMaxMappedFields));
      }
      return;
    }
    DraftField f;
    if (oneOf(type, {"text", "match_only_text"})) {
      f.Type = ast::kString;
      // Exact work goes to the unanalysed sub-field: "title" with a keyword sub-field "raw" is
      // mapped to "title.raw".
      if (std::string kw = keywordSub(prop); !kw.empty()) {
        f.KeywordMapping.emplace(backend_, path + "." + kw);
      } else {
        // Sorting on an analysed text field fails on the server.
        f.Sortable = false;
        b_.Note(
            fmt::format("{}: text without a keyword sub-field: not sortable, and exact comparisons match words", path));
      }
    } else if (oneOf(type, {"keyword", "constant_keyword", "wildcard"})) {
      f.Type = ast::kString;
    } else if (oneOf(type, {"long", "integer", "short", "byte", "double", "float", "half_float", "scaled_float",
                            "unsigned_long"})) {
      f.Type = ast::kNumber;
    } else if (oneOf(type, {"date", "date_nanos"})) {
      f.Type = ast::kDate;
    } else if (type == "boolean") {
      f.Type = ast::kBoolean;
    } else {
      // Types without a counterpart, such as geo_point, are noted by name instead of being forced
      // into a near type.
      b_.Note(fmt::format("{}: {} field left out: no field type fits", path, type));
      return;
    }
    FieldName name = SanitiseName(path);
    if (name.Fit == NameFit::Unusable) {
      b_.Note(fmt::format("{}: a name that no field name can hold (spaces, non-ASCII): left out", path));
      return;
    }
    f.Name = name.Name;
    // A field inside a nested object is reached through its mapping, which
    // must sit inside the nested path.
    if (name.Fit == NameFit::Mapped || !nested.empty()) f.Mapping.emplace(backend_, path);
    // Tells the reader of the draft that the field's name differs from its path in the index.
    if (name.Fit == NameFit::Mapped) b_.Note(fmt::format("{}: named {}, mapped to its path", path, f.Name));
    f.NestedPath = nested;
    // Fields are indexed by default, so a missing "index" counts as true and only a literal false
    // clears the flag.
    const json::Value* idx = prop.Find("index");
    f.Indexed = !(idx != nullptr && idx->IsBool() && !idx->AsBool());
    b_.Add(std::move(f), path);
  }

  // The first keyword sub-field of a text field, by name.
  static std::string keywordSub(const json::Value& prop) {
    // An empty result means that no sub-field qualifies; the caller then marks the field as not
    // sortable.
    const json::Value* fields = prop.Find("fields");
    if (fields == nullptr || !fields->IsObject()) return {};
    for (const auto& [name, sub] : fields->members()) {
      // The name becomes the last segment of a mapped path, so one that holds a dot, which would
      // read as a further level, is passed over.
      if (typeOf(sub) == "keyword" && SanitiseName(name).Fit != NameFit::Unusable &&
          name.find('.') == std::string::npos) {
        return name;
      }
    }
    return {};
  }

  std::string backend_;
  Builder& b_;
  size_t count_ = 0;
};

}  // namespace

failure::Result<Draft> DraftSearch(std::string_view mapping, std::string_view label, config::BackendName backend,
                                   std::string_view index, const Options& opt) {
  auto body = json::Parse(mapping);
  if (!body) return Fail(Errorf("{}: not JSON: {}", label, body.error().message()));
  const json::Value* props = findProperties(*body, index);
  if (props == nullptr) {
    return Fail(
        Errorf("{}: not an index mapping: expected the body of GET /{}/_mapping, "
               "{{\"{}\": {{\"mappings\": {{\"properties\": {{...}}}}}}}}",
               label, index, index));
  }
  Draft d;
  d.Backend = backend;
  d.Source = std::string(index);
  // Without --entity the entity takes the index name.
  d.Entity = opt.Entity.empty() ? d.Source : opt.Entity;
  Builder b(d);
  // The walk returns nothing: fields and notes reach the draft through the builder. Properties
  // that are left out do not make the call fail.
  mappingWalker(config::Word(backend), b).Properties(*props, "", "", 0);
  return d;
}

}  // namespace palimbra::draft
