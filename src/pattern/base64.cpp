/*
 * Base64 encoding and decoding. Encoding turns each three bytes into four alphabet characters and
 * pads a last group of one or two bytes with "=". The line form encodes first and then cuts the
 * flat text into lines. Decoding looks up each character in a 256-entry table that is built at
 * compile time. It skips characters that are not in the alphabet, builds groups of four, and
 * accepts "=" only where it closes the final group.
 */
#include "pattern/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrin::pattern {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character; -1 for anything else.
constexpr std::array<int8_t, 256> MakeValues() {
  // Every byte starts at -1, so the 192 values that are neither letters, digits, "+" nor "/" read
  // as "not in the alphabet" in Base64Decode.
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr std::array<int8_t, 256> kValues = MakeValues();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes. For example, 5 bytes reserve (5 + 2) /
  // 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // The tail is 0, 1 or 2 bytes. With 5 bytes, one full group gives 4 characters, and rest 2 gives
  // three more characters plus one "=", for 8 in all.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64EncodeLines(std::string_view bytes, std::size_t line_length) {
  const std::string flat = Base64Encode(bytes);
  if (line_length == 0) return flat;
  std::string out;
  // Room for one CR LF per full line plus two spare bytes.
  out.reserve(flat.size() + flat.size() / line_length * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += line_length) {
    const std::size_t n = std::min(line_length, flat.size() - i);
    out.append(flat, i, n);
    // Only a full line gets CR LF, so a short last line ends bare, and an exact multiple ends with
    // CR LF.
    if (n == line_length) out += "\r\n";
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int have = 0;  // alphabet characters in the current group
  int fill = 0;  // "=" seen; only fill may follow
  for (char c : text) {
    if (c == '=') {
      // "=" may stand only in the third and fourth place of a group.
      if (have + fill < 2 || have + fill >= 4) return std::nullopt;
      ++fill;
      if (have + fill == 4) {
        // Two characters carry 12 bits, and the top 8 form one byte. Three characters carry 18
        // bits, of which shifts by 10 and 2 take two bytes; the low bits of the last character are
        // dropped.
        if (have == 2) {
          out += static_cast<char>((group >> 4) & 0xFF);
        } else {
          out += static_cast<char>((group >> 10) & 0xFF);
          out += static_cast<char>((group >> 2) & 0xFF);
        }
        have = 4;  // closed: anything but skipped characters is an error now
      }
      continue;
    }
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    if (fill > 0) return std::nullopt;  // data after the fill
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      have = 0;
    }
  }
  // A fill that never completed its group ("QQ=") leaves have below 4 and fails. Input without
  // fill must end on a group boundary.
  if (fill > 0) return have == 4 ? std::optional<std::string>(std::move(out)) : std::nullopt;
  if (have != 0) return std::nullopt;
  return out;
}

}  // namespace kestrin::pattern
