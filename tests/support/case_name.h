// Readable names for value-parametrised cases, so ctest lists
// "Inline/HtmlToUbbTest.Converts/3_b_bold_b" rather than a byte dump and a
// failing case can be rerun with `ctest -R`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::test {

// The case's index (which keeps names unique) and the ASCII letters and
// digits of `text`, other runs of bytes as one '_', at most 40 characters.
inline std::string CaseName(std::string_view text, std::size_t index) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (unsigned char c : text) {
    if (name.size() >= 40) break;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
      if (gap) name += '_';
      name += static_cast<char>(c);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

}  // namespace kestrin::test
