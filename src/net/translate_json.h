// The little JSON the self-hosted translation service speaks: an object of
// strings to send, and the top-level members of the object it answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::net {

// `text` (UTF-8) as a JSON string literal, quotes included. Control
// characters, the quote and the backslash are escaped; other characters are
// written as they are. Bytes that are not UTF-8 become U+FFFD.
std::string JsonQuote(std::string_view text);

// An object of string members in the given order: {"a":"1","b":"2"}.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// Reads a whole JSON document that must be an object. On success `strings`
// gets each top-level member whose value is a string (escapes decoded to
// UTF-8) and `others` the names of the members with any other value. False
// for anything that is not one well-formed JSON object (trailing text,
// invalid UTF-8, nesting deeper than 64, lone surrogates).
bool ParseJsonObject(std::string_view json, std::map<std::string, std::string>& strings,
                     std::vector<std::string>* others = nullptr);

}  // namespace kestrin::net
