// Random addresses through the address helpers: no crash, no hang, and text
// results that are valid UTF-8 when the address was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pattern/text_codec.h"
#include "pattern/url.h"

using namespace kestrin::pattern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the base, the rest the links.
  const std::size_t lf = input.find('\n');
  const std::string base = DecodeUtf8(input.substr(0, lf), false);
  std::string links = lf == std::string::npos ? std::string() : DecodeUtf8(input.substr(lf + 1), false);

  const std::string encoded = EncodeUrl(input);
  const std::string prepared = PrepareUrl(base);
  for (char c : prepared) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();  // encoded addresses are ASCII
  }
  for (const std::string& text :
       {NormalizeUrlPath(base), GetSiteRoot(base), GetUrlDir(base), JoinToBase(base, links)}) {
    if (!IsValidUtf8(text)) std::abort();
  }
  if (ResolveLinks(base, links) && !IsValidUtf8(links)) std::abort();
  return 0;
}
