// Random HTML through the UBB converter: no crash, no hang, valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pattern/text_codec.h"
#include "pattern/ubb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html(reinterpret_cast<const char*>(data), size);
  const std::string ubb = kestrin::pattern::HtmlToUbb(html);
  if (!kestrin::pattern::IsValidUtf8(ubb)) std::abort();
  return 0;
}
