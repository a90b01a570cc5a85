// Errors are values. An Error carries its own text, an optional identity (a
// sentinel compared by address), up to two wrapped causes and an optional
// typed payload. Code that needs to react to a failure searches the chain
// (the error, then its causes depth first, in order) by identity or by
// payload type instead of parsing messages.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "failure/expected_compat.h"

namespace palimbra::failure {

// A sentinel error. Instances are defined once (usually as `inline const`
// globals) and compared by address, never by text.
struct Identity {
  std::string_view text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);
  // The sentinel itself, as an error value whose text is the sentinel's text.
  explicit Error(const Identity& id);

  const std::string& message() const { return rep_->message; }
  const Identity* identity() const { return rep_->identity; }
  const std::vector<Error>& causes() const { return rep_->causes; }

  // Builders return a new error; the receiver is left as it was.
  Error WithIdentity(const Identity& id) const;
  Error WithCause(Error cause) const;
  template <class T>
  Error WithPayload(T payload) const {
    Error e = Clone();
    e.rep_->payload = std::make_shared<T>(std::move(payload));
    e.rep_->payload_type = &typeid(T);
    return e;
  }

  // The payload of this error only (not of its causes), if it is a T.
  template <class T>
  const T* OwnPayload() const {
    if (rep_->payload_type == nullptr || *rep_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(rep_->payload.get());
  }

  // The payload As<T> finds, for its last reader to take over instead of
  // copying: nullptr unless no other error value shares it or the errors
  // that lead to it.
  template <class T>
  T* SolePayload() {
    bool found = false;
    return solePayload<T>(found);
  }

  // True when this error or any error in its chain is the sentinel `id`.
  bool Is(const Identity& id) const;

  // The first payload of type T in the chain, depth first, or nullptr.
  template <class T>
  const T* As() const {
    if (const T* p = OwnPayload<T>()) return p;
    for (const Error& c : rep_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }

 private:
  template <class T>
  T* solePayload(bool& found) {
    const bool sole = rep_.use_count() == 1;
    if (OwnPayload<T>() != nullptr) {
      found = true;
      return sole && rep_->payload.use_count() == 1 ? static_cast<T*>(rep_->payload.get()) : nullptr;
    }
    for (Error& c : rep_->causes) {
      T* p = c.solePayload<T>(found);
      if (found) return sole ? p : nullptr;
    }
    return nullptr;
  }

  struct Rep {
    std::string message;
    const Identity* identity = nullptr;
    std::vector<Error> causes;
    // Held mutable so that its sole owner can take it over (SolePayload);
    // every other reader sees it through OwnPayload and As, as const.
    std::shared_ptr<void> payload;
    const std::type_info* payload_type = nullptr;
  };
  Error Clone() const;
  std::shared_ptr<Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error with a formatted message: Errorf("field {} is bad", q).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapping: `message` must already contain the cause's text where the
// cause belongs; the cause stays reachable for Is/As.
inline Error Wrap(std::string message, Error cause) { return Error(std::move(message)).WithCause(std::move(cause)); }
inline Error Wrap2(std::string message, Error first, Error second) {
  return Error(std::move(message)).WithCause(std::move(first)).WithCause(std::move(second));
}

// Context deadline condition: the request's time budget ran out.
inline const Identity ErrDeadlineExceeded{"context deadline exceeded"};
// The request was cancelled by the caller.
inline const Identity ErrCanceled{"context canceled"};

}  // namespace palimbra::failure
