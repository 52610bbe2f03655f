#include "net/json_value.h"

#include <cstdint>

#include "pattern/text_codec.h"

namespace kestrin::net {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool Document(JsonValue& out) {
    if (!Value(out, 1)) return false;
    Blanks();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool Hex4(std::uint32_t& v) {
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool String(std::string& out) {
    if (!Peek('"')) return false;
    ++i_;
    std::size_t run = i_;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.substr(run, i_ - run));
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          pattern::AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
      run = i_;
    }
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Number(std::string& out) {
    const std::size_t start = i_;
    if (Peek('-')) ++i_;
    if (Peek('0')) {
      ++i_;
    } else {
      if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9') return false;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (Peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, i_ - start));
    return true;
  }
  bool Value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return false;
    Blanks();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      out.type = JsonValue::Type::kString;
      return String(out.text);
    }
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      out.type = object ? JsonValue::Type::kObject : JsonValue::Type::kArray;
      const char close = object ? '}' : ']';
      ++i_;
      Blanks();
      if (Peek(close)) {
        ++i_;
        return true;
      }
      for (;;) {
        Blanks();
        JsonValue value;
        if (object) {
          std::string name;
          if (!String(name)) return false;
          Blanks();
          if (!Peek(':')) return false;
          ++i_;
          if (!Value(value, depth + 1)) return false;
          out.members.emplace_back(std::move(name), std::move(value));
        } else {
          if (!Value(value, depth + 1)) return false;
          out.items.push_back(std::move(value));
        }
        Blanks();
        if (Peek(',')) {
          ++i_;
          continue;
        }
        if (Peek(close)) {
          ++i_;
          return true;
        }
        return false;
      }
    }
    if (c == 't' || c == 'f') {
      out.type = JsonValue::Type::kBool;
      out.boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return Literal("null");
    out.type = JsonValue::Type::kNumber;
    return Number(out.text);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  for (const auto& [key, value] : members)
    if (key == name) return &value;
  return nullptr;
}

std::string JsonValue::Text(std::string_view name) const {
  const JsonValue* v = Find(name);
  if (!v || (v->type != Type::kString && v->type != Type::kNumber)) return {};
  return v->text;
}

std::optional<long long> JsonValue::Integer(std::string_view name) const {
  const JsonValue* v = Find(name);
  if (!v || v->type != Type::kNumber || v->text.empty()) return std::nullopt;
  long long n = 0;
  std::size_t k = v->text[0] == '-' ? 1 : 0;
  if (k == v->text.size()) return std::nullopt;
  for (; k < v->text.size(); ++k) {
    const char c = v->text[k];
    if (c < '0' || c > '9' || n > 100000000000000000LL) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return v->text[0] == '-' ? -n : n;
}

bool JsonValue::True(std::string_view name) const {
  const JsonValue* v = Find(name);
  return v && v->type == Type::kBool && v->boolean;
}

bool ParseJson(std::string_view json, JsonValue& out) {
  out = JsonValue{};
  Parser parser(json);
  return parser.Document(out);
}

}  // namespace kestrin::net
