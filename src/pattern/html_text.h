// Turning fetched pages into text and tidying the addresses and blanks in it.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::pattern {

// How a collection rule says its pages are encoded (the rule's `charset`).
enum PageCharset : int {
  kCharsetDetect = 0,
  kCharsetUtf8 = 1,
  kCharsetLocal = 2,  // GBK, the working code page of the sites
};

// The text of a fetched page, always valid UTF-8.
// Detect: a page whose meta tag declares "utf-8" is read as UTF-8; otherwise
// it is read as GBK (Big5 when it declares big5), unless its bytes are valid
// UTF-8, which wins. Characters are kept as they are: nothing is narrowed to
// GBK here.
std::string DecodePage(std::string_view bytes, int charset);

// Every run of whitespace, ideographic spaces and "&nbsp;" becomes one blank.
// The text is not trimmed.
std::string NormalizeSpaces(std::string_view text);

// Makes the address values of the named attributes in `html` absolute
// against `base`. `url_attributes` holds the attribute names separated by
// "|" or line breaks; names that are not made only of letters, digits and
// "_" are ignored. True when at least one attribute value was found.
bool FixAttributeUrls(std::string_view base, std::string& html, std::string_view url_attributes);

}  // namespace kestrin::pattern
