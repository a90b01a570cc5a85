/*
 * Copies of an Error share one heap Rep, so the builders write to a fresh Clone, and Is searches
 * the tree of causes they attach.
 */
#include "failure/error.h"

namespace palimbra::failure {

Error::Error(std::string message) : rep_(std::make_shared<Rep>()) { rep_->message = std::move(message); }

Error::Error(const Identity& id) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::string(id.text);
  rep_->identity = &id;
}

Error Error::Clone() const {
  Error e(*this);
  // Only this Rep is duplicated; the causes' own Reps and the payload stay shared with the source.
  e.rep_ = std::make_shared<Rep>(*rep_);
  return e;
}

Error Error::WithIdentity(const Identity& id) const {
  Error e = Clone();
  e.rep_->identity = &id;
  return e;
}

Error Error::WithCause(Error cause) const {
  Error e = Clone();
  e.rep_->causes.push_back(std::move(cause));
  return e;
}

bool Error::Is(const Identity& id) const {
  if (rep_->identity == &id) return true;
  for (const Error& c : rep_->causes) {
    if (c.Is(id)) return true;
  }
  return false;
}

}  // namespace palimbra::failure
