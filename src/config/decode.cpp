// Strict reading of the configuration document into its records. Unknown
// keys are errors at every depth of the records; `backends`, `mapping` and
// `keywordMapping` are free-keyed. The decoder reports the first problem in
// document order, naming the key path or the unknown key.

#include "json/decode.h"

#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include "config/checks.h"
#include "config/load.h"
#include "config/records.h"
#include "json/reader.h"

namespace palimbra::config {

namespace {

using json::Decoder;
using json::Value;

// The field decoders below take `V`, const Value for a configuration that is
// read and Value for a field element that is given up (FieldPrefetch), whose
// strings are then moved out rather than copied.

// A null replaces whatever an earlier repeat of the key decoded: the map is
// absent again.
template <class V>
void StringMap(Decoder& d, V& v, std::map<std::string, std::string>& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  d.Map(v, out, [](Decoder& d, V& x, std::string& s) { d.String(x, s); });
}

// An optional record: null makes it absent; a repeated key decodes over the
// earlier result.
template <class V, class T, class F>
void OptRecord(Decoder& d, V& v, std::optional<T>& out, F&& decode) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  // An already present record is kept, not rebuilt, so repeats merge: `"if": {"field": "a"}`
  // followed by `"if": {"operator": "b"}` leaves both members set. An empty object also makes the
  // record present, which keeps `{}` distinct from an absent key.
  if (!out) out.emplace();
  decode(d, v, *out);
}

// A rarely set member is decoded into a plain value (over its earlier
// contents, as a repeated key requires); the field's extras are set up only
// when there is something to keep.
template <class V, class T, class F>
void IntoExtra(Decoder& d, V& v, Field& f, T FieldExtras::*member, F&& decode) {
  // This reads through f.Extra before Set() is consulted, so it relies on the extras being
  // readable for a field that has none of its own.
  T value = (*f.Extra).*member;
  decode(d, v, value);
  // An empty result may be dropped only while the field has no extras. Once they exist it has to
  // be stored: `"mapping": {"a": "b"}` followed by `"mapping": null` decodes to an empty map, and
  // returning here would leave the old entry in place.
  if (value == T{} && !f.Extra.Set()) return;
  f.Extra.Mut().*member = std::move(value);
}

// IntoExtra calls its decoder as a free function taking decoder, value and target; this gives the
// member function that shape, with V fixed so that the template can be named as an argument.
template <class V>
void StringInto(Decoder& d, V& v, std::string& out) {
  d.String(v, out);
}
template <class V>
void StringListInto(Decoder& d, V& v, std::vector<std::string>& out) {
  d.StringList(v, out);
}

// The table is built on each call because its lambdas capture `out`. It takes a const Value even
// on the moving path, since two numbers hold no strings worth moving.
void DecodeValidators(Decoder& d, const Value& v, FieldValidators& out) {
  d.Record(v, "FieldValidators",
           {
               {"min", [&](Decoder& d, const Value& x) { d.OptFloat(x, out.Min); }},
               {"max", [&](Decoder& d, const Value& x) { d.OptFloat(x, out.Max); }},
           });
}

// Built once for each way a field is read: every field of a configuration
// is decoded with it.
template <class V>
constexpr auto kFieldKeys = std::to_array<json::KeyInto<Field, V>>({
    {"name", [](Decoder& d, V& x, Field& f) { d.String(x, f.Name); }},
    {"type",
     [](Decoder& d, V& x, Field& f) {
       // Type is not a std::string itself, so the decoder works on a string copy that is then
       // assigned back.
       std::string type = f.Type.str();  // a null keeps the earlier value
       d.String(x, type);
       f.Type = type;
     }},
    {"values", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::Values, StringListInto<V>); }},
    {"itemType", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::ItemType, StringInto<V>); }},
    {"operators", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::Operators, StringListInto<V>); }},
    {"synonyms",
     [](Decoder& d, V& x, Field& f) {
       // The block is unpacked into a vector for the decoder and a new block is built from the
       // result; starting from the current names gives a repeated key the earlier contents to
       // decode over.
       std::vector<std::string> names = f.Synonyms.ToVector();
       d.StringList(x, names);
       f.Synonyms = mem::NameBlock(names);
     }},
    {"customField", [](Decoder& d, V& x, Field& f) { d.Bool(x, f.CustomField); }},
    {"displayName", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::DisplayName, StringInto<V>); }},
    {"description",
     [](Decoder& d, V& x, Field& f) {
       std::string text;
       d.String(x, text);
       f.Description = text;
     }},
    {"valueHint", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::ValueHint, StringInto<V>); }},
    {"mapping", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::Mapping, StringMap<V>); }},
    {"elemMatch", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::ElemMatch, StringInto<V>); }},
    {"valueCase", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::ValueCase, StringInto<V>); }},
    {"caseInsensitive", [](Decoder& d, V& x, Field& f) { d.Bool(x, f.CaseInsensitive); }},
    {"keywordMapping",
     [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::KeywordMapping, StringMap<V>); }},
    {"nestedPath", [](Decoder& d, V& x, Field& f) { IntoExtra(d, x, f, &FieldExtras::NestedPath, StringInto<V>); }},
    {"routingField", [](Decoder& d, V& x, Field& f) { d.Bool(x, f.RoutingField); }},
    {"queryable", [](Decoder& d, V& x, Field& f) { d.OptBool(x, f.Queryable); }},
    {"filterable", [](Decoder& d, V& x, Field& f) { d.OptBool(x, f.Filterable); }},
    {"searchable", [](Decoder& d, V& x, Field& f) { d.OptBool(x, f.Searchable); }},
    {"sortable", [](Decoder& d, V& x, Field& f) { d.OptBool(x, f.Sortable); }},
    {"returnable", [](Decoder& d, V& x, Field& f) { d.OptBool(x, f.Returnable); }},
    {"indexed", [](Decoder& d, V& x, Field& f) { d.Bool(x, f.Indexed); }},
    {"priority", [](Decoder& d, V& x, Field& f) { d.Int(x, f.Priority); }},
    {"validators",
     [](Decoder& d, V& x, Field& f) {
       // Two layers meet here: IntoExtra hands over a copy of the optional, and OptRecord fills or
       // resets it. `"validators": {}` gives a present record, which differs from an empty
       // optional and therefore sets up the extras; a null on a field without extras changes
       // nothing.
       IntoExtra(d, x, f, &FieldExtras::Validators, [](Decoder& d, V& x, std::optional<FieldValidators>& v) {
         OptRecord(d, x, v, DecodeValidators);
       });
     }},
});

// The field travels as an argument and not as a capture, which is what lets one constant table
// serve every call. Both ways of reading go through here, so a key added to the table is accepted
// by the direct path in DecodeConfig and by FieldPrefetch::Take alike.
template <class V>
void DecodeField(Decoder& d, V& v, Field& f) {
  d.Record(v, "Field", kFieldKeys<V>, f);
}

// Shared by the `when` of a rule and the `if` of a branch. The operator is stored as text and not
// compared with any set of known operators here.
void DecodeCondition(Decoder& d, const Value& v, RoutingCondition& c) {
  d.Record(v, "RoutingCondition",
           {
               {"field", [&](Decoder& d, const Value& x) { d.String(x, c.Field); }},
               {"operator", [&](Decoder& d, const Value& x) { d.String(x, c.Operator); }},
               {"value", [&](Decoder& d, const Value& x) { d.String(x, c.Value); }},
           });
}

// `when` is a plain member, so a rule without it keeps a default condition; unlike the `if` of a
// branch, its absence can't be seen afterwards.
void DecodeRule(Decoder& d, const Value& v, IndexRule& r) {
  d.Record(v, "IndexRule",
           {
               {"when", [&](Decoder& d, const Value& x) { DecodeCondition(d, x, r.When); }},
               {"indexes", [&](Decoder& d, const Value& x) { d.StringList(x, r.Indexes); }},
               {"priority", [&](Decoder& d, const Value& x) { d.Int(x, r.Priority); }},
           });
}

// `if` and `else` are stored independently, and this function does not relate one to the other.
void DecodeBranch(Decoder& d, const Value& v, IndexBranch& b) {
  d.Record(v, "IndexBranch",
           {
               {"if", [&](Decoder& d, const Value& x) { OptRecord(d, x, b.If, DecodeCondition); }},
               {"else", [&](Decoder& d, const Value& x) { d.Bool(x, b.Else); }},
               {"indexes", [&](Decoder& d, const Value& x) { d.StringList(x, b.Indexes); }},
           });
}

// The keys are accepted whatever `strategy` says, because the members may come in any order and
// `strategy` may follow the ones that depend on it.
void DecodeRouting(Decoder& d, const Value& v, IndexRouting& r) {
  d.Record(v, "IndexRouting",
           {
               {"strategy", [&](Decoder& d, const Value& x) { d.String(x, r.Strategy); }},
               {"field", [&](Decoder& d, const Value& x) { d.String(x, r.Field); }},
               {"indexPattern", [&](Decoder& d, const Value& x) { d.String(x, r.IndexPattern); }},
               {"granularity", [&](Decoder& d, const Value& x) { d.String(x, r.Granularity); }},
               {"rules", [&](Decoder& d, const Value& x) { d.List(x, r.Rules, DecodeRule); }},
               {"branches", [&](Decoder& d, const Value& x) { d.List(x, r.Branches, DecodeBranch); }},
               {"default", [&](Decoder& d, const Value& x) { d.StringList(x, r.Default); }},
           });
}

// Decodes one value of the free-keyed `backends` map: the names in that map are open, but the keys
// inside each entry are fixed by this table. Routing goes through OptRecord, so a backend without
// it differs from one with an empty object.
void DecodeBackend(Decoder& d, const Value& v, BackendConfig& b) {
  d.Record(v, "BackendConfig",
           {
               {"table", [&](Decoder& d, const Value& x) { d.String(x, b.Table); }},
               {"collection", [&](Decoder& d, const Value& x) { d.String(x, b.Collection); }},
               {"index", [&](Decoder& d, const Value& x) { d.String(x, b.Index); }},
               {"name", [&](Decoder& d, const Value& x) { d.String(x, b.Name); }},
               {"indexes", [&](Decoder& d, const Value& x) { d.StringList(x, b.Indexes); }},
               {"alias", [&](Decoder& d, const Value& x) { d.String(x, b.Alias); }},
               {"routing", [&](Decoder& d, const Value& x) { OptRecord(d, x, b.Routing, DecodeRouting); }},
               {"quoteIdentifiers", [&](Decoder& d, const Value& x) { d.Bool(x, b.QuoteIdentifiers); }},
           });
}

void DecodeTrigger(Decoder& d, const Value& v, RequirementTrigger& t) {
  d.Record(v, "RequirementTrigger",
           {
               {"field", [&](Decoder& d, const Value& x) { d.String(x, t.Field); }},
               {"operators", [&](Decoder& d, const Value& x) { d.StringList(x, t.Operators); }},
           });
}

// The trigger is a plain nested record, decoded in place; `requires` in the policy is a list of
// these.
void DecodeRequirement(Decoder& d, const Value& v, FieldRequirement& r) {
  d.Record(v, "FieldRequirement",
           {
               {"when", [&](Decoder& d, const Value& x) { DecodeTrigger(d, x, r.When); }},
               {"requireAlsoOneOf", [&](Decoder& d, const Value& x) { d.StringList(x, r.RequireAlsoOneOf); }},
               {"message", [&](Decoder& d, const Value& x) { d.String(x, r.Message); }},
           });
}

void DecodeRequiredScope(Decoder& d, const Value& v, RequiredScope& s) {
  d.Record(v, "RequiredScope",
           {
               {"mode", [&](Decoder& d, const Value& x) { d.String(x, s.Mode); }},
               {"fields", [&](Decoder& d, const Value& x) { d.StringList(x, s.Fields); }},
           });
}

// A limit that is left out keeps the value the record started with, so later code can't tell it
// from the same number written explicitly. No range is checked in this function.
void DecodePolicy(Decoder& d, const Value& v, Policy& p) {
  d.Record(
      v, "Policy",
      {
          {"maxNestingDepth", [&](Decoder& d, const Value& x) { d.Int(x, p.MaxNestingDepth); }},
          {"denyRegexOn", [&](Decoder& d, const Value& x) { d.StringList(x, p.DenyRegexOn); }},
          {"allowRegexOn", [&](Decoder& d, const Value& x) { d.StringList(x, p.AllowRegexOn); }},
          {"maxFilterNodes", [&](Decoder& d, const Value& x) { d.Int(x, p.MaxFilterNodes); }},
          {"maxListLength", [&](Decoder& d, const Value& x) { d.Int(x, p.MaxListLength); }},
          {"maxValueLength", [&](Decoder& d, const Value& x) { d.Int(x, p.MaxValueLength); }},
          {"maxRegexLength", [&](Decoder& d, const Value& x) { d.Int(x, p.MaxRegexLength); }},
          {"maxSuggestCalls", [&](Decoder& d, const Value& x) { d.Int(x, p.MaxSuggestCalls); }},
          {"requires", [&](Decoder& d, const Value& x) { d.List(x, p.Requires, DecodeRequirement); }},
          {"requiredScope", [&](Decoder& d, const Value& x) { OptRecord(d, x, p.RequiredScope, DecodeRequiredScope); }},
      });
}

// The two limits are not compared here: either may come first in the document, so neither key
// decoder can count on the other having run.
void DecodeDefaults(Decoder& d, const Value& v, Defaults& out) {
  d.Record(v, "Defaults",
           {
               {"limit", [&](Decoder& d, const Value& x) { d.Int(x, out.Limit); }},
               {"maxLimit", [&](Decoder& d, const Value& x) { d.Int(x, out.MaxLimit); }},
           });
}

// Used for the single `model` and for each element of `models`. maxRetries and jsonMode take the
// optional decoders, so an explicit 0 or false stays distinct from a missing key, whereas
// temperature and the other numbers keep their initial value when missing. apiKeyEnv is only
// stored; nothing is looked up here.
void DecodeModel(Decoder& d, const Value& v, ModelConfig& m) {
  d.Record(v, "ModelConfig",
           {
               {"provider", [&](Decoder& d, const Value& x) { d.String(x, m.Provider); }},
               {"baseURL", [&](Decoder& d, const Value& x) { d.String(x, m.BaseURL); }},
               {"model", [&](Decoder& d, const Value& x) { d.String(x, m.Model); }},
               {"apiKeyEnv", [&](Decoder& d, const Value& x) { d.String(x, m.APIKeyEnv); }},
               {"temperature", [&](Decoder& d, const Value& x) { d.Float(x, m.Temperature); }},
               {"maxTokens", [&](Decoder& d, const Value& x) { d.Int(x, m.MaxTokens); }},
               {"protocol", [&](Decoder& d, const Value& x) { d.String(x, m.Protocol); }},
               {"timeoutSeconds", [&](Decoder& d, const Value& x) { d.Int(x, m.TimeoutSeconds); }},
               {"maxRetries", [&](Decoder& d, const Value& x) { d.OptInt(x, m.MaxRetries); }},
               {"retryBackoffMs", [&](Decoder& d, const Value& x) { d.Int(x, m.RetryBackoffMs); }},
               {"jsonMode", [&](Decoder& d, const Value& x) { d.OptBool(x, m.JSONMode); }},
               {"structuredOutput", [&](Decoder& d, const Value& x) { d.Bool(x, m.StructuredOutput); }},
           });
}

// `prefetched` may be null as long as the document was read without diverting its `fields` array.
// Otherwise it must be the same object that received the elements during reading.
void DecodeConfig(Decoder& d, const Value& v, Config& c, FieldPrefetch* prefetched) {
  d.Record(v, "Config",
           {
               {"entity", [&](Decoder& d, const Value& x) { d.String(x, c.Entity); }},
               {"version", [&](Decoder& d, const Value& x) { d.Int(x, c.Version); }},
               {"model", [&](Decoder& d, const Value& x) { DecodeModel(d, x, c.Model); }},
               {"models", [&](Decoder& d, const Value& x) { d.List(x, c.Models, DecodeModel); }},
               {"backends",
                [&](Decoder& d, const Value& x) {
                  if (x.IsNull()) {
                    c.Backends.clear();
                    return;
                  }
                  d.Map(x, c.Backends, DecodeBackend);
                }},
               {"fields",
                [&](Decoder& d, const Value& x) {
                  // List numbers start at 1, and 0 marks an array that still holds its own
                  // elements. Those are decoded from const values, so their strings are copied.
                  if (x.SinkList() == 0) return d.List(x, c.Fields, DecodeField<const Value>);
                  // The elements went to the prefetch as they were read; the
                  // array holds only their places.
                  if (prefetched == nullptr) return d.Fail(failure::Error("config fields were read ahead elsewhere"));
                  prefetched->Claim(x.SinkList(), d, c.Fields);
                }},
               {"defaults", [&](Decoder& d, const Value& x) { DecodeDefaults(d, x, c.Defaults); }},
               {"policy", [&](Decoder& d, const Value& x) { DecodePolicy(d, x, c.Policy); }},
           });
}

}  // namespace

// Accepts only the `fields` key directly below the path at_. With an empty at_, the path `fields`
// matches, while `policy`, `fields` has two keys where one is expected and is refused. The length
// test also guarantees that keys.back() exists.
bool FieldPrefetch::Wants(std::span<const std::string> keys) {
  if (keys.size() != at_.size() + 1) return false;
  for (size_t i = 0; i < at_.size(); ++i) {
    if (!json::KeyMatches(keys[i], at_[i])) return false;
  }
  return json::KeyMatches(keys.back(), "fields");
}

// Decodes an element as soon as it has been read, so the raw array need not be kept. `list` must
// be at least 1, as it is used less one as an index. Problems can't be returned from here; they
// wait in the list until Claim passes them on.
void FieldPrefetch::Take(uint32_t list, json::Value&& element) {
  if (lists_.size() < list) lists_.resize(list);
  List& l = lists_[list - 1];
  // Decoding stops mattering at the first problem: only it is reported.
  if (l.error) return;
  Decoder d(/*strict=*/true);
  // Each element gets its own decoder, outside the walk in DecodeConfig, so the key has to be
  // pushed by hand for a problem to be reported under `fields`.
  d.Push("fields");
  // The record is added before it is decoded, so a failing element leaves a partly filled one
  // behind. The stored error makes ParseConfigValue fail, and the record never reaches Finalize.
  Field& f = l.fields.emplace_back();
  DecodeField(d, element, f);  // the element is ours and dropped right after: its strings move
  if (!d.ok()) l.error = *d.error();
}

void FieldPrefetch::Claim(uint32_t list, json::Decoder& d, std::vector<Field>& out) {
  // Clearing first makes a repeated `fields` key replace the earlier fields, even when the later
  // array is empty.
  out.clear();
  // Lists are created by Take alone, so if list 1 had elements and list 2 had none, lists_ holds
  // one entry and a claim on 2 ends here with no fields.
  if (list == 0 || lists_.size() < list) return;  // an empty array: nothing taken
  List& l = lists_[list - 1];
  if (l.claimed) return d.Fail(failure::Error("config fields were already taken from this read"));
  // There is no return after this failure, so the list is still emptied and marked below.
  if (l.error) d.Fail(std::move(*l.error));
  l.fields.MoveInto(out);
  // Assigning a fresh List drops what is left of the old one and also overwrites its flag, so
  // `claimed` has to be set afterwards.
  l = List();
  l.claimed = true;
}

// Entry point for a document that is already read. `fields` is handed on to DecodeConfig and is
// subject to the same condition there.
failure::Result<std::shared_ptr<const Config>> ParseConfigValue(const json::Value& doc, FieldPrefetch* fields) {
  Config cfg;
  // A null document passes this test and goes to the decoder just as an object does.
  if (!doc.IsNull() && !doc.IsObject()) {
    // The decoder names a key path; at the root there is none to name.
    return failure::Fail(failure::Errorf("parse config: json: cannot unmarshal {} into value of type Config",
                                         json::KindName(doc.kind())));
  }
  Decoder d(/*strict=*/true);
  DecodeConfig(d, doc, cfg, fields);
  if (!d.ok()) {
    const failure::Error& e = *d.error();
    return failure::Fail(failure::Wrap("parse config: " + e.message(), e));
  }
  // Finalize sees only a configuration that decoded without a problem, and takes it over by move.
  return Finalize(std::move(cfg));
}

failure::Result<std::shared_ptr<const Config>> ParseConfig(std::string_view bytes) {
  // The empty path selects `fields` at the root. The object must outlive both steps: the reader
  // fills it, and the parsed value then refers to its lists by number only.
  FieldPrefetch fields({});
  auto parsed = json::ParseFirst(bytes, &fields);
  if (!parsed) {
    // A reading error returns before any list is claimed, so it wins over a field problem that
    // Take recorded earlier in the same document.
    return failure::Fail(failure::Wrap("parse config: " + parsed.error().message(), parsed.error()));
  }
  return ParseConfigValue(parsed->value, &fields);
}

}  // namespace palimbra::config
