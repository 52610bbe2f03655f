// JSON documents that web APIs answer (WordPress's REST API, the translation
// services, the page renderer), read with nlohmann-json's SAX interface into
// a tree that holds only what the caller asks for: the members it names,
// containers down to a depth, at most so many values. A search page of a
// hundred posts with their whole bodies costs the few fields compared, not
// the bodies; what the reader holds besides stays near the input's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrin::net {

using Json = nlohmann::json;

// Nesting deeper than this is refused: no document a service sends goes
// near it, and a hostile one of nothing but "[[[[…" stays a short error.
inline constexpr int kJsonMaxDepth = 64;

struct JsonFilter {
  // The object members kept, by name, at every depth (a member not named is
  // skipped with all it holds). Empty: every member.
  std::vector<std::string_view> keep;
  // Containers opened at this depth or deeper (the document itself is at
  // depth 0) are kept empty: their type stays, their contents do not.
  int keepDepth = kJsonMaxDepth;
  // The most values (scalars and containers) kept; a document with more is
  // refused (a page of results holds some hundreds).
  std::size_t maxValues = 200000;
};

// Reads one whole JSON document (UTF-8; escapes decoded; nesting at most
// kJsonMaxDepth) into `out`, keeping what `filter` names. False for anything
// that is not one well-formed document, with `error` (optional) saying what
// is wrong in words ("含有不成对的代理项转义（第22字节）").
bool ReadJson(std::string_view text, Json& out, const JsonFilter& filter = {}, std::string* error = nullptr);

// The member `name` of an object; nullptr when `value` is no object or has
// no such member.
const Json* JsonMember(const Json& value, std::string_view name);
// A member's string, or the text of a number; empty for anything else.
std::string JsonText(const Json& value, std::string_view name);
// A member that is an integer number (not a string of digits, not 3.5);
// nullopt otherwise.
std::optional<long long> JsonInteger(const Json& value, std::string_view name);
// A member that is true.
bool JsonTrue(const Json& value, std::string_view name);
// A value as a line quotes it: as JSON (a string in quotes, so that "3" and
// 3 differ), at most `max` bytes.
std::string JsonForLog(const Json* value, std::size_t max = 80);

}  // namespace kestrin::net
