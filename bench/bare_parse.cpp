// The yardstick for limits.sh: reads one file and parses it into a DOM with
// RapidJSON, nothing else. Exit 1 when the text is not JSON.
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) return 1;
  std::printf("%d\n", doc.IsObject() ? static_cast<int>(doc.MemberCount()) : -1);
  return 0;
}
