/*
 * Builds and reads the small JSON exchanged with the self-hosted translation service. JsonObject
 * writes string members in the given order, quoting each name and value through JsonQuote.
 * ParseJsonObject reads an answer and keeps only its top-level string members.
 */
#include "net/translate_json.h"

#include "net/json_reader.h"
#include "pattern/text_codec.h"

namespace kestrin::net {

std::string JsonQuote(std::string_view text) {
  // Text that is not valid UTF-8 is first run through DecodeUtf8, so the literal only ever holds
  // UTF-8.
  const std::string clean = pattern::IsValidUtf8(text) ? std::string(text) : pattern::DecodeUtf8(text, false);
  std::string out;
  out.reserve(clean.size() + 2);
  out += '"';
  for (char ch : clean) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A comma precedes every member but the first, since out is still just "{" until one is
    // written; no members gives "{}".
    if (out.size() > 1) out += ',';
    out += JsonQuote(name);
    out += ':';
    out += JsonQuote(value);
  }
  out += '}';
  return out;
}

bool ParseJsonObject(std::string_view json, std::map<std::string, std::string>& strings,
                     std::vector<std::string>* others) {
  // Both outputs are cleared first, so a failed read leaves them empty.
  strings.clear();
  if (others) others->clear();
  // Only the top-level members are read: anything nested is kept as an
  // empty container, which says its type and costs nothing.
  JsonFilter filter;
  filter.keepDepth = 1;
  Json document;
  // Invalid UTF-8 is refused before parsing, and a top-level array or string answers false.
  if (!pattern::IsValidUtf8(json) || !ReadJson(json, document, filter) || !document.is_object()) return false;
  for (auto& [name, value] : document.items()) {
    if (value.is_string())
      strings[name] = value.get<std::string>();
    else if (others)
      others->push_back(name);
  }
  return true;
}

}  // namespace kestrin::net
