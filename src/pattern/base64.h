// Base64 (RFC 4648, standard alphabet, "=" fill) as the rule text file
// writes it: lines of 76 characters, each ended by CR LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::pattern {

// The bytes encoded, with no line breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes encoded and broken into lines of `line_length` characters: CR LF
// follows every full line, also the last one when the length is an exact
// multiple (so 57 bytes give 76 characters and a CR LF). Empty bytes give an
// empty text.
std::string Base64EncodeLines(std::string_view bytes, std::size_t line_length = 76);

// Decodes Base64. Every character outside the alphabet and "=" (line breaks,
// blanks, anything else) is skipped first; what remains must be whole groups
// of four with "=" only as the fill of the last group. nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kestrin::pattern
