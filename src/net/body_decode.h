// Response body decoding: content encodings (gzip, deflate) and the cleaning
// every fetched body goes through before the callers see it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::net {

enum class DecodeResult {
  kPlain,     // no content encoding this code decodes: body taken as received
  kDecoded,   // gzip or deflate decoded
  kCorrupt,   // the encoded data did not decode: the body is empty
  kTooLarge,  // decoding passed the output limit: the body is empty
};

// Decodes `raw` by the response's Content-Encoding value: "gzip" (also
// "x-gzip") as gzip, "deflate" as zlib data or, when that fails, as a raw
// deflate stream (servers send both). Concatenated gzip members are joined.
// Output beyond `max_output` bytes stops decoding with kTooLarge.
DecodeResult DecodeContent(std::string_view content_encoding, std::string_view raw,
                           std::size_t max_output, std::string& out);

// Removes every NUL byte, then turns every C2 A0 byte pair (a UTF-8 no-break
// space) into one space.
void CleanBody(std::string& body);

}  // namespace kestrin::net
