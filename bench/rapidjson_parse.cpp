// The yardstick for the request-limit cases: read a file and build a
// RapidJSON DOM of it, nothing else. Exits 1 when the bytes are not JSON, so
// a broken generator script cannot pass for a fast parse.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(bytes.data(), bytes.size());
  if (doc.HasParseError()) {
    std::fprintf(stderr, "%s at %zu\n", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
    return 1;
  }
  return 0;
}
