#include "net/translate_json.h"

#include <cstdint>

#include "pattern/text_codec.h"

namespace kestrin::net {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool Document(std::map<std::string, std::string>& strings, std::vector<std::string>* others) {
    Blanks();
    if (!Peek('{')) return false;
    ++i_;
    Blanks();
    if (Peek('}')) {
      ++i_;
    } else {
      for (;;) {
        std::string name;
        Blanks();
        if (!String(name)) return false;
        Blanks();
        if (!Peek(':')) return false;
        ++i_;
        Blanks();
        if (Peek('"')) {
          std::string value;
          if (!String(value)) return false;
          strings[name] = std::move(value);
        } else {
          if (!Value(1)) return false;
          if (others) others->push_back(name);
        }
        Blanks();
        if (Peek(',')) {
          ++i_;
          continue;
        }
        if (Peek('}')) {
          ++i_;
          break;
        }
        return false;
      }
    }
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
      char c = s_[i_++];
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
    size_t run = i_;  // start of bytes copied as they are
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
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
      ++i_;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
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

  bool Number() {
    size_t start = i_;
    if (Peek('-')) ++i_;
    if (Peek('0')) {
      ++i_;
    } else {
      if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9') return false;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (Peek('.')) {
      ++i_;
      size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    return i_ > start;
  }

  bool Value(int depth) {
    if (depth > kMaxDepth) return false;
    Blanks();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') {
      std::string ignored;
      return String(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      Blanks();
      if (Peek(close)) {
        ++i_;
        return true;
      }
      for (;;) {
        Blanks();
        if (c == '{') {
          std::string ignored;
          if (!String(ignored)) return false;
          Blanks();
          if (!Peek(':')) return false;
          ++i_;
        }
        if (!Value(depth + 1)) return false;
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
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string JsonQuote(std::string_view text) {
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
  strings.clear();
  if (others) others->clear();
  if (!pattern::IsValidUtf8(json)) return false;
  Reader reader(json);
  if (!reader.Document(strings, others)) {
    strings.clear();
    if (others) others->clear();
    return false;
  }
  return true;
}

}  // namespace kestrin::net
