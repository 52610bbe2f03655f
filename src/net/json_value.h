// A JSON document read whole into a tree: what a web API (WordPress's REST
// API) answers. Strings are UTF-8 with their escapes decoded; numbers keep
// their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::net {

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<JsonValue> items;                            // an array
  std::vector<std::pair<std::string, JsonValue>> members;  // an object, in order

  bool IsObject() const { return type == Type::kObject; }
  bool IsArray() const { return type == Type::kArray; }
  // The member called `name` of an object; nullptr when there is none.
  const JsonValue* Find(std::string_view name) const;
  // A member's string (or number text); empty when it has none.
  std::string Text(std::string_view name) const;
  // A member that is an integer number; nullopt otherwise.
  std::optional<long long> Integer(std::string_view name) const;
  // A member that is true.
  bool True(std::string_view name) const;
};

// Reads one whole JSON document (nesting at most 64 deep). False for
// anything that is not one well-formed document.
bool ParseJson(std::string_view json, JsonValue& out);

}  // namespace kestrin::net
