// Random page bytes through the page decoder in each charset mode: no crash,
// no hang, valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pattern/html_text.h"
#include "pattern/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int charset = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = kestrin::pattern::DecodePage(bytes, charset);
  if (!kestrin::pattern::IsValidUtf8(text)) std::abort();
  if (!kestrin::pattern::IsValidUtf8(kestrin::pattern::NormalizeSpaces(text))) std::abort();
  return 0;
}
