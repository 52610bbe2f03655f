// HTML to UBB: converts the HTML of an article into the square-bracket markup
// that forums accept ("[b]", "[url=...]", "[img]", "[table]", ...). Whatever
// cannot be converted is reduced to plain text. Keeps no state.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::pattern {

// The whole conversion. Empty input gives empty output; the result is valid
// UTF-8 (malformed input bytes are read as U+FFFD).
std::string HtmlToUbb(std::string_view html);

// How the element walker converts one kind of paired element.
enum class ElementKind {
  kSimple,  // "[tag]inner[/tag]", dropped when the inner text is blank
  kLink,    // "[url=...]" or "[email=...]"
  kFont,    // face, size and colour attributes plus the style
  kList,    // "[list]" with "[*]" items
  kListItem,
  kBlock,   // div, p and span: alignment and style
};

// Converts every element of `tag` in `text`, outermost first. `ubb_tag` is
// the replacement tag for kSimple.
std::string ConvertElements(std::string_view tag, std::string_view text, ElementKind kind,
                            std::string_view ubb_tag = {});

// Readers of a start tag's attribute text (everything after the tag name, up
// to but without the ">").
std::string AttrValue(std::string_view name, std::string_view attributes);
std::string PrefixedAttrValue(std::string_view prefix, std::string_view attributes);
// Appends the tags of the style attribute to `opening` and puts their closing
// tags in front of `closing`.
void StyleTags(std::string_view attributes, std::string& opening, std::string& closing);
std::string TableTag(std::string_view attributes);
std::string CellTag(std::string_view attributes);
// The "[img]" element of a whole image tag; empty when it has no source.
std::string ImageTag(std::string_view tag);

}  // namespace kestrin::pattern
