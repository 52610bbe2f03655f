// Random answers of a translation server and random texts to cut into
// pieces: no crash, no hang; parsed strings are valid UTF-8 and survive a
// round trip through the writer; pieces keep their limit and join back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "net/translate_json.h"
#include "net/translate_pieces.h"
#include "pattern/text_codec.h"

using namespace kestrin::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> strings;
  if (ParseJsonObject(input, strings)) {
    for (const auto& [name, value] : strings) {
      if (!kestrin::pattern::IsValidUtf8(name) || !kestrin::pattern::IsValidUtf8(value)) std::abort();
      std::map<std::string, std::string> back;
      if (!ParseJsonObject(JsonObject({{name, value}}), back) || back[name] != value) std::abort();
    }
  }
  const std::string text = kestrin::pattern::DecodeUtf8(input, false);
  const std::size_t limit = size ? 1 + data[0] % 64 : 1;
  std::string joined;
  for (std::string_view piece : SplitForTranslation(text, limit)) {
    if (piece.empty() || CountChars(piece) > limit) std::abort();
    joined += piece;
  }
  if (joined != text) std::abort();
  return 0;
}
