// A structured logger writing one JSON object per line: time, level, msg,
// then attributes in the order they were attached. Keys may repeat (an
// event's own `component` after the logger's), so attributes are a list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace palimbra::observe {

// The library and language words every diagnostic line carries.
inline constexpr std::string_view kLibrary = "palimbra";
inline constexpr std::string_view kLanguage = "c++";

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8, Off = 12 };

std::string_view LevelName(Level l);  // DEBUG, INFO, WARN, ERROR

struct Attr {
  std::string key;
  json::Value value;
};

Attr Str(std::string key, std::string_view v);
Attr Int(std::string key, int64_t v);
Attr Strs(std::string key, const std::vector<std::string>& v);

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  // Where finished lines go; each call gets one whole line.
  using Sink = std::function<void(std::string_view line)>;

  Logger(Sink sink, Level level, std::vector<Attr> attrs = {});
  Logger(std::ostream* out, Level level, std::vector<Attr> attrs = {});

  bool Enabled(Level l) const { return sink_ != nullptr && static_cast<int>(l) >= static_cast<int>(level_); }
  // A logger with `more` attributes after this one's.
  Logger With(std::vector<Attr> more) const;
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs = {}) const;
  const std::vector<Attr>& attrs() const { return attrs_; }

 private:
  Sink sink_;
  Level level_ = Level::Off;
  std::vector<Attr> attrs_;
};

}  // namespace palimbra::observe
