// Body decoding on arbitrary bytes: the first byte picks the content
// encoding, the rest is the body as a server might send it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/body_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kEncodings[] = {"", "gzip", "deflate", "x-gzip", "br", "GZIP, deflate"};
  const char* encoding = kEncodings[data[0] % (sizeof kEncodings / sizeof kEncodings[0])];
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out;
  kestrin::net::DecodeResult r = kestrin::net::DecodeContent(encoding, raw, 1u << 20, out);
  if (out.size() > (1u << 20)) __builtin_trap();
  if ((r == kestrin::net::DecodeResult::kCorrupt || r == kestrin::net::DecodeResult::kTooLarge) && !out.empty())
    __builtin_trap();
  kestrin::net::CleanBody(out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') __builtin_trap();
    if (i + 1 < out.size() && out[i] == '\xC2' && out[i + 1] == '\xA0') __builtin_trap();
  }
  return 0;
}
