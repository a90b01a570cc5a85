// Reading request envelopes, and the service loop driven in process: every
// line gets exactly one answer, and a request's answer is what the one-shot
// cycle writes for the same bytes.
#include "cli/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "json/reader.h"

namespace palimbra::cli {
namespace {

TEST(EnvelopeTest, ReadsIdAndRequest) {
  struct Case {
    const char* name;
    std::string line;
    std::string id;
    std::string request;
  };
  // The two integer extremes are the ends of the signed 64-bit range. For keys, an exact spelling
  // beats a folded one even when the folded one comes later: "id":1 then "ID":2 gives 1. Between
  // two exact spellings the later one counts, so "id":1 then "id":2 gives 2. The last case nests
  // 20000 arrays, which the envelope reader has to step over and hand on without refusing the
  // depth.
  const Case cases[] = {
      {"string id", R"({"id":"a-1","request":{"op":"version"}})", R"("a-1")", R"({"op":"version"})"},
      {"integer id, blanks around", " \t{ \"id\" : 42 , \"request\" : {\"op\": \"version\"} }\r", "42",
       R"({"op": "version"})"},
      {"negative and extreme integers", R"({"request":{},"id":-9223372036854775808})", "-9223372036854775808", "{}"},
      {"largest integer", R"({"id":9223372036854775807,"request":[]})", "9223372036854775807", "[]"},
      {"escaped string id kept as written", R"({"id":"\u00e9\"x","request":null})", R"("\u00e9\"x")", "null"},
      {"escaped key", R"({"\u0069d":1,"request":{}})", "1", "{}"},
      {"keys without regard to case", R"({"ID":1,"Request":{"op":"x"}})", "1", R"({"op":"x"})"},
      {"exact case wins over a later folded match", R"({"id":1,"ID":2,"request":{}})", "1", "{}"},
      {"last repeat wins", R"({"id":1,"id":2,"request":{"a":1},"request":{"b":2}})", "2", R"({"b":2})"},
      {"request of any JSON kind goes to the request reader", R"({"id":"s","request":"text"})", R"("s")", R"("text")"},
      {"empty string id", R"({"id":"","request":{}})", R"("")", "{}"},
      {"deep request is the request reader's matter",
       R"({"id":1,"request":)" + std::string(20000, '[') + std::string(20000, ']') + "}", "1",
       std::string(20000, '[') + std::string(20000, ']')},
  };
  for (const Case& c : cases) {
    Envelope e = readEnvelope(c.line);
    // An empty Error is how readEnvelope reports success, so it is checked before the two slices.
    EXPECT_EQ(e.Error, "") << c.name;
    EXPECT_EQ(e.Id, c.id) << c.name;
    EXPECT_EQ(e.Request, c.request) << c.name;
  }
}

// Refusals are pinned down to the exact message, and so is the id that survives them. An id that
// was read before the fault is kept, so the sender can match the refusal to its request; a fault
// met before or inside the id leaves it empty.
TEST(EnvelopeTest, RefusesLinesThatAreNoEnvelope) {
  const std::string shape = R"(expected {"id": <string or integer>, "request": {...}})";
  struct Case {
    const char* name;
    std::string line;
    std::string id;  // echoed id; empty for null
    std::string error;
  };
  // The truncated pair shows the rule for ids: the line cut inside the request still yields 5, the
  // one cut right after "id": yields nothing. Offsets in the UTF-8 messages count bytes from zero
  // at the start of the line, not of the request: in the line with id "u", the bad byte follows 27
  // others. 9223372036854775808 is one more than a signed 64-bit integer holds, and 1e3 is refused
  // for its form although its value is whole.
  const Case cases[] = {
      {"empty line", "", "", "empty line: expected one request envelope per line, " + shape},
      {"blank line", " \t\r", "", "empty line: expected one request envelope per line, " + shape},
      {"not JSON", "hello", "",
       "request envelope is not valid JSON: invalid character 'h' looking for beginning of value"},
      {"array", "[1,2]", "", "request envelope must be a JSON object, got array; " + shape},
      {"number", "17", "", "request envelope must be a JSON object, got number; " + shape},
      {"truncated after the id", R"({"id":5,"request":{"op":)", "5",
       "request envelope is not valid JSON: unexpected end of JSON input"},
      {"truncated before the id", R"({"request":{"op":"version"},"id":)", "",
       "request envelope is not valid JSON: unexpected end of JSON input"},
      {"invalid UTF-8 in the request", "{\"id\":\"u\",\"request\":{\"op\":\"\xff\"}}", R"("u")",
       "request envelope is not valid JSON: invalid UTF-8 in string at offset 27"},
      {"invalid UTF-8 in the id", "{\"id\":\"\xc3\x28\",\"request\":{}}", "",
       "request envelope is not valid JSON: invalid UTF-8 in string at offset 7"},
      {"missing id", R"({"request":{"op":"version"}})", "", "request envelope has no \"id\"; " + shape},
      {"empty object", "{}", "", "request envelope has no \"id\"; " + shape},
      {"null id", R"({"id":null,"request":{}})", "",
       "request envelope \"id\" must be a string or an integer that a signed 64-bit integer holds, got null"},
      {"fractional id", R"({"id":1.5,"request":{}})", "",
       "request envelope \"id\" must be a string or an integer that a signed 64-bit integer holds, got number"},
      {"exponent id", R"({"id":1e3,"request":{}})", "",
       "request envelope \"id\" must be a string or an integer that a signed 64-bit integer holds, got number"},
      {"id past 64 bits", R"({"id":9223372036854775808,"request":{}})", "",
       "request envelope \"id\" must be a string or an integer that a signed 64-bit integer holds, got number"},
      {"object id", R"({"id":{"n":1},"request":{}})", "",
       "request envelope \"id\" must be a string or an integer that a signed 64-bit integer holds, got object"},
      {"missing request", R"({"id":"x"})", R"("x")", "request envelope has no \"request\"; " + shape},
      {"unknown key", R"({"id":3,"request":{},"extra":1})", "3",
       "request envelope has unknown key \"extra\" (expected \"id\" and \"request\")"},
      {"trailing content", R"({"id":3,"request":{}} {"id":4,"request":{}})", "3",
       "request envelope carries trailing content after the JSON object; send exactly one envelope per line"},
      {"missing colon", R"({"id" 3})", "",
       "request envelope is not valid JSON: invalid character '3' after object key"},
  };
  for (const Case& c : cases) {
    Envelope e = readEnvelope(c.line);
    EXPECT_EQ(e.Error, c.error) << c.name;
    EXPECT_EQ(e.Id, c.id) << c.name;
    // The answer is one line of JSON naming the id, with exit 2 and a coded failure.
    std::string answer = rejectedEnvelope(e.Id, e.Error);
    // These two checks together prove a single line: the text ends in a newline, and the first
    // newline found is that last one. A raw newline inside the message would split the answer in
    // two for a reader that works line by line.
    ASSERT_TRUE(answer.ends_with("\n")) << c.name;
    EXPECT_EQ(answer.find('\n'), answer.size() - 1) << c.name;
    auto doc = json::Parse(answer);
    // The assertion leaves the test on failure, because the lines below dereference doc.
    ASSERT_TRUE(doc) << c.name << ": " << answer;
    // An unknown id has to appear as a null member rather than be left out, since Find's result is
    // dereferenced here. An empty c.id stands for that null; an empty string id would be the two
    // quote characters instead.
    EXPECT_EQ(doc->Find("id")->IsNull(), c.id.empty()) << c.name;
    EXPECT_EQ(doc->Find("exit")->literal(), "2") << c.name;
    EXPECT_EQ(doc->Find("response")->Find("code")->str(), "INVALID_REQUEST") << c.name;
    EXPECT_EQ(doc->Find("response")->Find("message")->str(), c.error) << c.name;
  }
}

// An in-memory input whose read size the test chooses. It owns its text and keeps a position in
// it, so one source serves one pass over the input.
class StringSource : public Source {
 public:
  // Hands out at most `step` bytes per read, so lines cross read boundaries.
  StringSource(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  // Returns the number of bytes copied, and 0 once the text is used up. With 10 bytes of text, a
  // step of 7 and a buffer of 64, successive calls return 7, 3 and 0. A step of 0 would look like
  // the end of the input at once.
  ssize_t Read(char* buf, size_t n) override {
    // The third bound keeps at_ from passing the end of the text, which std::string::copy needs:
    // it throws when the start position is greater than the size.
    size_t k = std::min({n, step_, text_.size() - at_});
    text_.copy(buf, k, at_);
    at_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

// Collects what is written to it so the tests can read it back. It takes no lock, so writes to one
// sink must not overlap, also when serve runs with a concurrency above 1.
class StringSink : public Sink {
 public:
  // Reports success without exception, so these tests do not exercise an output that fails.
  bool Write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  std::string text;
};

// The one-shot answer to `request`: stdout without its newline, and status.
std::pair<std::string, int> OneShot(const std::string& request) {
  cliOptions opts;
  StringSource in(request, 1 << 20);
  StringSink out, err;
  int status = run(opts, in, out, err);
  // The newline has to go because the text is placed inside an envelope, with a closing brace
  // right after it.
  if (out.text.ends_with("\n")) out.text.pop_back();
  return {out.text, status};
}

TEST(ServeLoopTest, EveryLineGetsOneAnswerEqualToTheOneShotAnswer) {
  const std::string config =
      R"({"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":[{"name":"status","type":"string"}]})";
  const std::string ast =
      R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"string","v":"paid"}}})";
  // The list mixes requests that succeed with ones expected to fail, and ends with one that has
  // blanks after its object. Its position in the list becomes the request's id.
  const std::vector<std::string> requests = {
      R"({"op":"version"})",
      R"({"op":"generate","config":)" + config + R"(,"ast":)" + ast + "}",
      R"({"op":"validate","config":)" + config + R"(,"ast":{"filter":{"type":"comparison","field":"x"}}})",
      R"({"op":"nope"})",
      R"({"op":"generate","config":{"entity":""}})",
      R"({"op":"version","options":{"logLevel":"loud"}})",
      "[]",
      "null",
      "{\"op\":\"version\"}   ",
  };
  std::string input;
  for (size_t i = 0; i < requests.size(); ++i) {
    input += R"({"id":)" + std::to_string(i) + R"(,"request":)" + requests[i] + "}";
    // Both line endings are fed in turn: even ids end in a bare newline, odd ones in a carriage
    // return and newline. The carriage return must not end up in the request or its answer.
    input += i % 2 == 0 ? "\n" : "\r\n";
  }
  // This adds two lines, one that is not JSON and one that is empty. Neither has an id to echo, so
  // both are answered with a null id.
  input += "not json\n\n";
  // The last line has no newline; it is still a line.
  input += R"({"id":"last","request":{"op":"version"}})";
  // A step of 1 cuts the input at every byte, 7 cuts it at shifting places within the lines, and
  // 65536 exceeds the whole input. With two concurrency settings this makes six runs over the same
  // bytes.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 16}) {
    for (int concurrency : {1, 3}) {
      cliOptions opts;
      opts.concurrency = concurrency;
      StringSource in(input, step);
      StringSink out, err;
      ASSERT_EQ(serve(opts, in, out, err), 0);
      EXPECT_EQ(err.text, "");
      // Answers are matched by id and not by position, so the test does not depend on the order in
      // which they are written.
      std::map<std::string, std::string> byId;
      std::vector<std::string> nullIds;
      std::istringstream lines(out.text);
      for (std::string line; std::getline(lines, line);) {
        auto doc = json::Parse(line);
        ASSERT_TRUE(doc) << line;
        const json::Value* id = doc->Find("id");
        ASSERT_NE(id, nullptr) << line;
        if (id->IsNull()) {
          nullIds.push_back(line);
        } else {
          // An integer id gives its literal, such as 0, and a string id its text, such as last.
          // The two kinds share one map, so a string id in this input must not spell one of the
          // numbers.
          std::string key = id->IsString() ? id->str() : id->literal();
          // emplace refuses a key that is already present, which is how a second answer to the
          // same request shows up.
          EXPECT_TRUE(byId.emplace(key, line).second) << "two answers for " << key;
        }
      }
      ASSERT_EQ(byId.size(), requests.size() + 1) << out.text;
      ASSERT_EQ(nullIds.size(), 2u) << out.text;  // "not json" and the blank line
      for (size_t i = 0; i < requests.size(); ++i) {
        auto [response, status] = OneShot(requests[i]);
        // The comparison is on exact text, so it also fixes the order of the members: id, exit,
        // response.
        std::string want = R"({"id":)" + std::to_string(i) + R"(,"exit":)" + std::to_string(status) +
                           R"(,"response":)" + response + "}";
        EXPECT_EQ(byId[std::to_string(i)], want) << "step " << step << ", concurrency " << concurrency;
      }
      EXPECT_EQ(byId["last"], R"({"id":"last","exit":0,"response":)" + OneShot(R"({"op":"version"})").first + "}");
    }
  }
}

// Answers of several pieces go out as they are made while other answers
// are written around them: every line is still one whole envelope, equal to
// the one-shot answer, and a failed answer's exit status leads its line.
TEST(ServeLoopTest, LargeAnswersGoOutWholeBetweenSmallOnes) {
  const std::string config =
      R"({"entity":"orders","backends":{"sql":{"table":"orders"}},"policy":{"maxValueLength":-1},)"
      R"("fields":[{"name":"status","type":"string"}]})";
  // Builds a request whose answer grows with n, since the compared value holds n characters.
  auto generate = [&](size_t n) {
    return R"({"op":"generate","config":)" + config +
           R"(,"ast":{"entity":"orders","filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"string","v":")" +
           std::string(n, 'p') + R"("}}}})";
  };
  // The unknown name comes back in the message and the detail.
  auto unknown = [&](size_t n) {
    return R"({"op":"validate","config":)" + config + R"(,"ast":{"entity":"orders","select":[")" + std::string(n, 'q') +
           R"("]}})";
  };
  const std::vector<std::string> requests = {
      generate(3 << 20), R"({"op":"version"})", unknown(1 << 20), generate(10), generate(600000),
      unknown(5),        R"({"op":"version"})",
  };
  std::string input;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < requests.size(); ++i) {
      // The id carries both the round and the index: round 2, request 4 becomes 204, and 204 % 100
      // leads back to 4. This works while the list has at most 100 requests.
      input += R"({"id":)" + std::to_string(round * 100 + i) + R"(,"request":)" + requests[i] + "}\n";
    }
  }
  std::vector<std::string> want;
  for (const std::string& r : requests) {
    auto [response, status] = OneShot(r);
    want.push_back(R"(,"exit":)" + std::to_string(status) + R"(,"response":)" + response + "}");
  }
  // These two guard the test itself. If the chunk size grew past the answers, they would go out in
  // one piece and the interleaving would no longer be tested.
  ASSERT_GT(want[0].size(), 3 * kResponseChunkBytes);
  ASSERT_GT(want[2].size(), kResponseChunkBytes);
  cliOptions opts;
  opts.concurrency = 4;
  StringSource in(input, 1 << 16);
  StringSink out, err;
  ASSERT_EQ(serve(opts, in, out, err), 0);
  EXPECT_EQ(err.text, "");
  std::istringstream lines(out.text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(line.starts_with(R"({"id":)")) << line.substr(0, 200);
    const size_t comma = line.find(',');
    // The prefix {"id": is 6 characters long, so for a line starting {"id":204, the comma is at 9
    // and the three characters from 6 are the id.
    const size_t id = std::stoul(line.substr(6, comma - 6));
    ASSERT_LT(id % 100, requests.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole lines of several megabytes;
    // the first 200 characters are shown instead.
    EXPECT_TRUE(line.substr(comma) == want[id % 100]) << "id " << id << ": " << line.substr(0, 200);
  }
  EXPECT_EQ(count, 3 * requests.size());
}

// A line past the limit is read and dropped in pieces, answered once, and
// the lines around it are unaffected.
TEST(ServeLoopTest, OverlongLineIsAnsweredAndSkipped) {
  std::string input = R"({"id":1,"request":{"op":"version"}})"
                      "\n";
  // The filler alone is as long as the limit, so the text around it puts the line past it whatever
  // value kMaxLineBytes has.
  input += R"({"id":2,"request":{"op":"version","query":")" + std::string(kMaxLineBytes, 'x') + "\"}}\n";
  input += R"({"id":3,"request":{"op":"version"}})"
           "\n";
  cliOptions opts;
  opts.concurrency = 2;
  StringSource in(std::move(input), 1 << 16);
  StringSink out, err;
  ASSERT_EQ(serve(opts, in, out, err), 0);
  std::istringstream lines(out.text);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << out.text.substr(0, 2000);
  // Sorting makes the order of arrival irrelevant. Digits sort before the letter n, so ids 1 and 3
  // come first and the line with the null id comes last.
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got[0].starts_with(R"({"id":1,"exit":0,)")) << got[0];
  EXPECT_TRUE(got[1].starts_with(R"({"id":3,"exit":0,)")) << got[1];
  // The overlong line is refused with a null id although its id 2 stands at the front. getline
  // took the newline off, so it is put back before comparing with the complete answer.
  EXPECT_EQ(got[2] + "\n", rejectedEnvelope({}, lineTooLongMessage()));
}

TEST(ServeFlagsTest, ConflictsAndBadCountsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 0 and 1025 lie just outside the accepted range on either side. The arguments use one dash, two
  // dashes and the = form, while the messages name the flag with a single dash.
  const Case cases[] = {
      {{"--serve", "--pretty"}, "-pretty cannot be used with -serve: every response envelope is one line"},
      {{"-serve", "-request", "x.json"}, "-request cannot be used with -serve: request envelopes are read from stdin"},
      {{"--serve", "--concurrency", "0"},
       "invalid value \"0\" for flag -concurrency: expected a whole number from 1 to 1024"},
      {{"--serve", "--concurrency=1025"},
       "invalid value \"1025\" for flag -concurrency: expected a whole number from 1 to 1024"},
      {{"--serve", "--concurrency", "four"},
       "invalid value \"four\" for flag -concurrency: expected a whole number from 1 to 1024"},
  };
  for (const Case& c : cases) {
    // The input holds a valid envelope, so the empty output checked below means that no request
    // was answered after the usage error.
    StringSource in(R"({"id":1,"request":{"op":"version"}})", 64);
    StringSink out, err;
    EXPECT_EQ(Main(c.args, in, out, err, {}), 2) << c.message;
    EXPECT_EQ(out.text, "") << c.message;
    EXPECT_TRUE(err.text.starts_with(c.message + "\nUsage of palimbra:\n")) << err.text;
  }
}

}  // namespace
}  // namespace palimbra::cli
