// Cuts a long text into pieces a translation service accepts, at the best
// boundary before the limit: the end of a paragraph (a line break or the
// closing tag of a block), else the end of any tag, else the end of a
// sentence, else a blank, else (a single run without any of these) a
// character boundary outside tags and character references. Joining the
// pieces in order gives the text back byte for byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrin::net {

// Characters (Unicode code points) of UTF-8 text.
std::size_t CountChars(std::string_view text);

// Pieces of at most `max_chars` characters each (a tag longer than the limit
// is the only thing ever cut inside). `max_chars` 0 is taken as 1.
std::vector<std::string_view> SplitForTranslation(std::string_view text, std::size_t max_chars);

// True when the text holds an HTML tag ("<" followed by a letter, "/" or "!").
bool LooksLikeHtml(std::string_view text);

// True when the text has something to translate: a character outside tags
// that is not a blank (ASCII or full-width).
bool HasTranslatableText(std::string_view text);

}  // namespace kestrin::net
