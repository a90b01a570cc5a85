// Any bytes as a request: decoding answers every input with a request or a
// coded response that encodes as JSON. Requests that decode are not carried
// out here (generation has its own target), except the handshake.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "check.h"
#include "cli/protocol.h"
#include "json/reader.h"
#include "json/reader_paths.h"
#include "json/writer.h"

namespace {

// Unpacks every packed list of a document.
void unpackAll(palimbra::json::Value& root) {
  std::vector<palimbra::json::Value*> todo{&root};
  while (!todo.empty()) {
    palimbra::json::Value* v = todo.back();
    todo.pop_back();
    if (v->IsArray()) {
      for (auto& item : v->items()) todo.push_back(&item);
    } else if (v->IsObject()) {
      for (auto& m : v->members()) todo.push_back(&m.second);
    }
  }
}

// Whether two documents are held alike: the same kinds, literals, texts,
// member order and packed lists.
bool sameReading(const palimbra::json::Value& a, const palimbra::json::Value& b) {
  using palimbra::json::ItemCursor;
  using palimbra::json::Value;
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind() || x->packed() != y->packed() || x->size() != y->size() || x->str() != y->str() ||
        x->literal() != y->literal() || (x->IsBool() && x->AsBool() != y->AsBool()))
      return false;
    if (x->IsArray()) {
      ItemCursor cx(*x), cy(*y);
      if (x->packed()) {
        while (const Value* ix = cx.Next()) {
          const Value* iy = cy.Next();
          if (ix->kind() != iy->kind() || ix->str() != iy->str() || ix->literal() != iy->literal() ||
              (ix->IsBool() && ix->AsBool() != iy->AsBool()))
            return false;
        }
        continue;
      }
      for (size_t i = 0; i < x->items().size(); ++i) todo.emplace_back(&x->items()[i], &y->items()[i]);
    }
    for (size_t i = 0; i < x->members().size(); ++i) {
      if (x->members()[i].first != y->members()[i].first) return false;
      todo.emplace_back(&x->members()[i].second, &y->members()[i].second);
    }
  }
  return true;
}

// Whether a number token of the text (outside strings) is followed by a
// byte other than white space, a comma or a closing bracket: the one thing
// the direct reader leaves to the full reader, which can read on past it
// (past the double range it reads the number a second time, blanked).
bool numberRunsOn(std::string_view in) {
  auto digit = [&](size_t k) { return k < in.size() && in[k] >= '0' && in[k] <= '9'; };
  bool text = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        text = false;
      }
      continue;
    }
    if (c == '"') {
      text = true;
      continue;
    }
    if (c != '-' && !digit(i)) continue;
    size_t k = i + (c == '-' ? 1 : 0);
    if (!digit(k)) continue;
    if (in[k] == '0') {
      ++k;
    } else {
      while (digit(k)) ++k;
    }
    if (k < in.size() && in[k] == '.' && digit(k + 1)) {
      ++k;
      while (digit(k)) ++k;
    }
    if (k < in.size() && (in[k] == 'e' || in[k] == 'E')) {
      size_t e = k + 1;
      if (e < in.size() && (in[e] == '+' || in[e] == '-')) ++e;
      if (digit(e)) {
        k = e;
        while (digit(k)) ++k;
      }
    }
    if (k < in.size() && !palimbra::json::IsSpace(in[k]) && in[k] != ',' && in[k] != ']' && in[k] != '}') return true;
    i = k - 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace palimbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The direct reader must read exactly what the full reader reads, and
  // give up on whatever the full reader refuses.
  {
    auto direct = json::parseDirect(in, nullptr);
    auto full = json::parseFull(in, nullptr);
    fuzz::Check(!direct || full, "the direct reader accepts what the full reader refuses");
    fuzz::Check(direct || !full || numberRunsOn(in), "the direct reader gives up on a document it reads");
    if (direct) {
      fuzz::Check(direct->consumed == full->consumed, "the two readers end the document at different bytes");
      fuzz::Check(sameReading(direct->value, full->value), "the two readers read different documents");
    }
    // The scan that builds nothing may give up, but never disagrees.
    if (auto skipped = json::skipDirect(in)) {
      auto scanned = json::skipFull(in);
      fuzz::Check(scanned.has_value() && *scanned == *skipped, "the two scans find different ends");
    }
  }
  // Long runs of scalars are held packed: the document must compare and
  // encode exactly as its unpacked form does.
  if (auto doc = json::Parse(in)) {
    json::Value plain = *doc;
    unpackAll(plain);
    fuzz::Check(plain == *doc, "a packed document differs from its unpacked form");
    auto packed = json::Encode(*doc);
    auto unpacked = json::Encode(plain);
    fuzz::Check(packed.has_value() == unpacked.has_value() && (!packed || *packed == *unpacked),
                "a packed document encodes differently", packed ? *packed : std::string());
  }
  auto decoded = cli::decodeRequest(in);
  if (auto* resp = std::get_if<cli::Response>(&decoded)) {
    fuzz::Check(!resp->Success, "a decoding answer reports success");
    auto text = cli::encodeResponse(*resp, size % 2 == 0);
    fuzz::Check(text.has_value(), "a decoding failure cannot be encoded");
    fuzz::Check(json::Parse(*text).has_value(), "decoding failure is not valid JSON", *text);
    return 0;
  }
  if (std::get<cli::Request>(decoded).Op == "version") fuzz::RunRequest(in);
  return 0;
}
