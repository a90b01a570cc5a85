// One long, immutable text held once however many values copy it.
//
// Contract: every copy of a SharedText reads the same bytes, which never
// change; copying costs a reference count, not the text. Take() hands the
// text over, moving it out when no other copy shares it and copying it
// otherwise, so taking never changes what another copy reads. The price is
// one allocation and a reference count per text, worth it only for texts of
// kilobytes that travel to several places; a caller must not read a
// default-constructed (empty) one, nor keep the reference str() returns past
// taking or destroying the copy it came from.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace palimbra::mem {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string s) : p_(std::make_shared<std::string>(std::move(s))) {}

  // Whether it holds a text.
  explicit operator bool() const { return p_ != nullptr; }
  const std::string& str() const { return *p_; }

  // The text; this copy holds none afterwards.
  std::string Take() {
    std::shared_ptr<std::string> p = std::move(p_);
    // Only const references to the text ever leave this class, so with no
    // other owner nothing can see it move.
    if (p.use_count() == 1) return std::move(*p);
    return *p;
  }

 private:
  std::shared_ptr<std::string> p_;
};

}  // namespace palimbra::mem
