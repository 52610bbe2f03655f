#include "pattern/url.h"

#include <cstdint>
#include <vector>

#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"

namespace kestrin::pattern {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether URL-decoding changes the text: true when a "+", "%%" or "%XX"
// comes before the first malformed "%" escape (decoding stops there).
bool DecodingChanges(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') return true;
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') return true;
    if (i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) return true;
    return false;
  }
  return false;
}

// A query name or value in the bytes the source sites expect: GBK, or UTF-8
// when GBK cannot hold every character of it.
std::string EncodeQueryText(std::string_view text) {
  std::string gbk;
  if (TryUtf8ToGbk(text, gbk)) return PercentEncode(gbk);
  return PercentEncode(text);
}

// A part that counts as already encoded is kept, except that bytes no
// address may carry raw (controls, blanks, DEL and non-ASCII bytes) are still
// encoded, so the result is always plain ASCII.
std::string EncodeStrayBytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += PercentEncode(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out;
}

std::string KeepEncodedQuery(std::string_view text) {
  std::string gbk;
  if (TryUtf8ToGbk(text, gbk)) return EncodeStrayBytes(gbk);
  return EncodeStrayBytes(text);
}

std::string WithScheme(std::string_view address) {
  if (BeginsWithScheme(address)) return std::string(address);
  return "http://" + std::string(address);
}

// The site root of an address that has a scheme: the first "scheme://host"
// (host and port up to the next "/", "?" or "#"), trimmed.
std::string SiteRootOf(std::string_view address) {
  std::size_t from = 0;
  while (true) {
    const std::size_t sep = address.find("://", from);
    if (sep == std::string_view::npos) return {};
    std::size_t start = sep;
    while (start > 0 && IsAsciiAlnum(address[start - 1])) --start;
    const std::size_t host = sep + 3;
    if (start < sep && host < address.size() && address[host] != '/') {
      std::size_t end = address.find_first_of("/?#", host);
      if (end == std::string_view::npos) end = address.size();
      if (end > host) return std::string(TrimBlanks(address.substr(start, end - start)));
    }
    from = sep + 1;
  }
}

// The scheme of a site root such as "https://h", without "://".
std::string_view SchemeOf(std::string_view root) { return root.substr(0, root.find("://")); }

// A link made absolute against the base's root and directory; the path is
// normalised when `normalize` is set.
std::string Resolve(std::string_view root, std::string_view dir, std::string_view link, bool normalize) {
  if (BeginsWithScheme(link)) return std::string(link);
  std::string joined;
  if (link.substr(0, 2) == "//") {
    // A scheme-relative link names its own host.
    joined = std::string(SchemeOf(root)) + ":" + std::string(link);
  } else if (!link.empty() && link.front() == '/') {
    joined = std::string(root) + std::string(link);
  } else {
    joined = std::string(dir) + std::string(link);
  }
  return normalize ? NormalizeUrlPath(joined) : joined;
}

}  // namespace

bool BeginsWithScheme(std::string_view address) {
  std::size_t i = 0;
  while (i < address.size() && IsAsciiAlnum(address[i])) ++i;
  return i > 0 && address.substr(i, 3) == "://";
}

std::string PrepareUrl(std::string_view address) {
  std::string unescaped;
  unescaped.reserve(address.size());
  for (std::size_t i = 0; i < address.size();) {
    if (address[i] == '&' && FindText("&amp;", address.substr(i, 5), false) == 1) {
      unescaped += '&';
      i += 5;
    } else {
      unescaped += address[i++];
    }
  }
  return EncodeUrl(unescaped);
}

std::string EncodeUrl(std::string_view address) {
  const std::size_t question = address.find('?');
  const std::string_view path_part = address.substr(0, question);
  const std::string_view query_part =
      question == std::string_view::npos ? std::string_view() : address.substr(question);

  std::string result;
  std::string_view path = path_part;
  const std::size_t sep = path_part.find("://");
  if (sep != std::string_view::npos) {
    result += EncodeStrayBytes(path_part.substr(0, sep + 3));
    path = path_part.substr(sep + 3);
  }
  // Internal text is UTF-8 already, so the path's bytes are encoded directly.
  result += DecodingChanges(path) ? EncodeStrayBytes(path) : PercentEncode(path);

  if (query_part.size() == 1) return result + "?";
  std::string query;
  std::string_view rest = query_part.empty() ? query_part : query_part.substr(1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      if (!DecodingChanges(name) && !DecodingChanges(value)) {
        query += EncodeQueryText(name) + "=" + EncodeQueryText(value);
      } else {
        query += KeepEncodedQuery(piece);
      }
    } else {
      piece = TrimBlanks(piece);
      if (piece.empty()) continue;
      query += DecodingChanges(piece) ? KeepEncodedQuery(piece) : EncodeQueryText(piece);
    }
    query += '&';
  }
  if (!query.empty()) {
    query.pop_back();
    result += "?" + query;
  }
  return result;
}

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "!#$'()*,-./:=?@_";
  std::string encoded;
  encoded.reserve(bytes.size() * 3);
  for (char c : bytes) {
    if (IsAsciiAlnum(c) || kKept.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0x0F];
    }
  }
  return encoded;
}

namespace {

// The byte a "%XX" at `at` stands for, or -1 when there is none.
int EscapedByte(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%' || !IsHexDigit(text[at + 1]) || !IsHexDigit(text[at + 2]))
    return -1;
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  return value(text[at + 1]) * 16 + value(text[at + 2]);
}

// Characters a line must not show as such: they are invisible or turn the
// text around them.
bool HidesText(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string DecodeUrlForReading(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  std::size_t i = 0;
  while (i < address.size()) {
    const int lead = EscapedByte(address, i);
    const int length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    std::string bytes;
    std::uint32_t cp = 0;
    if (length > 0) {
      cp = static_cast<std::uint32_t>(lead) & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      bytes += static_cast<char>(lead);
      for (int k = 1; k < length; ++k) {
        const int next = EscapedByte(address, i + 3 * static_cast<std::size_t>(k));
        // The second byte's range rules out overlong forms, surrogates and
        // code points past U+10FFFF.
        int low = 0x80, high = 0xBF;
        if (k == 1 && lead == 0xE0) low = 0xA0;
        if (k == 1 && lead == 0xED) high = 0x9F;
        if (k == 1 && lead == 0xF0) low = 0x90;
        if (k == 1 && lead == 0xF4) high = 0x8F;
        if (next < low || next > high) {
          bytes.clear();
          break;
        }
        cp = (cp << 6) | static_cast<std::uint32_t>(next & 0x3F);
        bytes += static_cast<char>(next);
      }
    }
    if (!bytes.empty() && !HidesText(cp)) {
      out += bytes;
      i += 3 * static_cast<std::size_t>(length);
    } else {
      out += address[i++];
    }
  }
  return out;
}

std::string NormalizeUrlPath(std::string_view address) {
  const std::size_t question = address.find('?');
  std::string rest(address.substr(0, question));
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : address.substr(question);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string result;
  std::string_view remainder = rest;
  const std::size_t sep = remainder.find("://");
  if (sep != std::string_view::npos) {
    result.append(remainder.substr(0, sep + 3));
    remainder.remove_prefix(sep + 3);
  }
  const std::size_t p = remainder.find('/');
  if (p == std::string_view::npos) {
    result.append(remainder);
    return result.append(query);
  }
  result.append(remainder.substr(0, p));

  // Walk the path's segments: a "." followed by "/" goes, a ".." followed by
  // "/" takes the segment in front of it along (none above the root); a final
  // "." or ".." and names such as ".svn" stay.
  std::vector<std::string_view> segments;
  std::string_view path = remainder.substr(p + 1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (!last && segment == ".") {
      // dropped
    } else if (!last && segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  for (const std::string_view segment : segments) {
    result += '/';
    result.append(segment);
  }
  return result.append(query);
}

std::string GetSiteRoot(std::string_view address) { return SiteRootOf(WithScheme(address)); }

std::string GetUrlDir(std::string_view address) {
  std::string full = WithScheme(address);
  full.resize(std::min(full.size(), full.find_first_of("?#")));
  const std::size_t host = full.find("://") + 3;
  const std::size_t slash = full.rfind('/');
  if (slash < host) {
    // No path: the directory is the site root.
    const std::string root = SiteRootOf(full);
    return root.empty() ? full : root + "/";
  }
  return full.substr(0, slash + 1);
}

std::string JoinToBase(std::string_view base, std::string_view link) {
  return Resolve(GetSiteRoot(base), GetUrlDir(base), link, false);
}

bool ResolveLinks(std::string_view base, std::string& links) {
  if (TrimBlanks(base).empty() || TrimBlanks(links).empty()) return false;
  const std::string root = GetSiteRoot(base);
  if (root.empty()) return false;
  const std::string dir = GetUrlDir(base);

  std::string resolved;
  std::string_view rest = links;
  bool first = true;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    std::string unquoted;
    for (char c : line) {
      if (c != '"' && c != '\'') unquoted += c;
    }
    if (!first) resolved += "\r\n";
    first = false;
    resolved += Resolve(root, dir, TrimBlanks(unquoted), true);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  links = std::string(TrimBlanks(resolved));
  return true;
}

}  // namespace kestrin::pattern
