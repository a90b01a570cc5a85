/*
 * Turns a message and its attributes into one JSON object on one line and hands that line to a
 * sink. Str, Int and Strs build the attributes as JSON values beforehand, and Log writes the time,
 * level and message, then the logger's own attributes, then those of the call. The line is built
 * in a local string, so the sink is called once per line, with the newline already in place.
 */
#include "observe/logger.h"

#include <chrono>

#include "json/writer.h"
#include "text/time.h"

namespace palimbra::observe {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "INFO";
}

Attr Str(std::string key, std::string_view v) { return {std::move(key), json::Value::String(std::string(v))}; }
Attr Int(std::string key, int64_t v) { return {std::move(key), json::Value::Int(v)}; }
Attr Strs(std::string key, const std::vector<std::string>& v) {
  json::Value arr = json::Value::Array();
  for (const auto& s : v) arr.Push(json::Value::String(s));
  return {std::move(key), std::move(arr)};
}

Logger::Logger(Sink sink, Level level, std::vector<Attr> attrs)
    : sink_(std::move(sink)), level_(level), attrs_(std::move(attrs)) {}

Logger::Logger(std::ostream* out, Level level, std::vector<Attr> attrs) : level_(level), attrs_(std::move(attrs)) {
  if (out != nullptr) {
    // The lambda holds the bare pointer, so the stream must outlive this logger and its copies,
    // including those from With. A null stream leaves sink_ empty, which makes Enabled false at
    // every level.
    sink_ = [out](std::string_view line) {
      out->write(line.data(), static_cast<std::streamsize>(line.size()));
      out->flush();
    };
  }
}

Logger Logger::With(std::vector<Attr> more) const {
  // The copy shares the level and target of this logger, which itself stays unchanged.
  Logger l = *this;
  for (auto& a : more) l.attrs_.push_back(std::move(a));
  return l;
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  // This also guards the call at the end: invoking an empty std::function throws.
  if (!Enabled(l)) return;
  std::string line;
  json::Writer w(line);
  w.BeginObject();
  w.Key("time");
  w.String(text::FormatLocalLogTime(std::chrono::system_clock::now()));
  w.Key("level");
  w.String(LevelName(l));
  w.Key("msg");
  w.String(msg);
  // A value JSON cannot hold (a non-finite number) drops that attribute
  // rather than the line: diagnostics must never fail the request.
  auto put = [&](const Attr& a) {
    if (a.value.IsNumber() && !a.value.IsInt()) {
      double d = a.value.AsDouble();
      // NaN differs from itself, and infinity minus infinity is NaN, which is not 0; a finite
      // number gives exactly 0. The test comes before Key because a key already written could not
      // be taken back.
      if (d != d || d - d != 0) return;
    }
    w.Key(a.key);
    (void)w.Write(a.value);
  };
  for (const Attr& a : attrs_) put(a);
  for (const Attr& a : attrs) put(a);
  w.EndObject();
  line.push_back('\n');
  sink_(line);
}

}  // namespace palimbra::observe
