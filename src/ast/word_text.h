// A word of a closed vocabulary as it was written, with the enumerator it
// names read once, when the word is set. Trees come from callers and
// models, so validation must still see and quote a wrong word ("unknown
// operator \"eq\""); everything else switches on Known().
//
// Each vocabulary E provides `Word(E)` and a specialisation of
// `Vocabulary<E>` whose `Parse` decides which words name which enumerator
// (exactly, or after case folding where the protocol allows it).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace palimbra::ast {

template <class E>
struct Vocabulary;

template <class E>
class WordText {
 public:
  // The empty word, which some vocabularies read (an empty sort direction
  // is ascending).
  WordText() : known_(Vocabulary<E>::Parse(std::string_view())) {}
  WordText(std::string word) : word_(std::move(word)), known_(Vocabulary<E>::Parse(word_)) {}
  WordText(std::string_view word) : WordText(std::string(word)) {}
  WordText(const char* word) : WordText(std::string(word)) {}
  WordText(E e) : word_(Word(e)), known_(e) {}

  const std::string& Text() const { return word_; }
  // The enumerator, or nullopt for a word outside the vocabulary.
  std::optional<E> Known() const { return known_; }
  bool empty() const { return word_.empty(); }
  size_t size() const { return word_.size(); }
  operator std::string_view() const { return word_; }

  friend bool operator==(const WordText& a, const WordText& b) { return a.word_ == b.word_; }
  friend bool operator==(const WordText& a, std::string_view b) { return a.word_ == b; }
  friend bool operator==(const WordText& a, const char* b) { return a.word_ == b; }
  friend bool operator==(const WordText& a, E b) { return a.known_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const WordText& t) { return os << t.word_; }

 private:
  std::string word_;
  std::optional<E> known_;
};

}  // namespace palimbra::ast

template <class E>
struct fmt::formatter<palimbra::ast::WordText<E>> : fmt::formatter<std::string_view> {
  auto format(const palimbra::ast::WordText<E>& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Text(), ctx);
  }
};
