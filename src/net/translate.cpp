#include "net/translate.h"

#include <algorithm>
#include <map>

#include "net/fetch.h"
#include "net/http_client.h"
#include "net/translate_json.h"
#include "net/translate_pieces.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::net {
namespace {

using run::Colour;
using run::Pane;

constexpr std::string_view kContentMarker = "<%content%>";

// Request codes of the first service: language pair, source, target.
struct FormCodes {
  const char* pair;
  const char* source;
  const char* target;
};

const FormCodes* FirstServiceCodes(int mode) {
  static const FormCodes kCodes[] = {
      {"zh|en", "zh", "en"},       {"en|zh-CN", "en", "zh-CN"}, {"en|zh-TW", "en", "zh-TW"},
      {"zh|zh-CN", "zh", "zh-CN"}, {"zh|zh-TW", "zh", "zh-TW"}, {"zh-CN|ja", "zh-CN", "ja"},
      {"ja|zh-CN", "ja", "zh-CN"},
  };
  return mode >= 1 && mode <= 7 ? &kCodes[mode - 1] : nullptr;
}

const char* SecondServiceCode(int mode) {
  switch (mode) {
    case 1: return "ZH_CN2EN";
    case 2: return "EN2ZH_CN";
    case 6: return "ZH_CN2JA";
    case 7: return "JA2ZH_CN";
    case 8: return "ZH_CN2KR";
    case 9: return "KR2ZH_CN";
    case 10: return "ZH_CN2FR";
    case 11: return "FR2ZH_CN";
    default: return nullptr;
  }
}

struct LibreCodes {
  const char* source;
  const char* target;
};

const LibreCodes* LibreServiceCodes(int mode) {
  static const std::map<int, LibreCodes> kCodes = {
      {1, {"zh", "en"}}, {2, {"en", "zh-Hans"}}, {3, {"en", "zh-Hant"}}, {6, {"zh", "ja"}},
      {7, {"ja", "zh"}}, {8, {"zh", "ko"}},      {9, {"ko", "zh"}},      {10, {"zh", "fr"}},
      {11, {"fr", "zh"}},
  };
  auto it = kCodes.find(mode);
  return it == kCodes.end() ? nullptr : &it->second;
}

// Form encoding of posted values: letters, digits and ! $ ' ( ) * - . @ _
// stay, a blank becomes "+", every other byte "%XX".
std::string FormEncode(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!$'()*-.@_").find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The answer as text: UTF-8 when it reads as non-blank UTF-8, otherwise the
// working code page; trimmed.
std::string DecodeAnswer(std::string_view bytes) {
  const std::string utf8 = pattern::DecodeUtf8(bytes, true);
  if (!pattern::TrimBlanks(utf8).empty()) return std::string(pattern::TrimBlanks(utf8));
  return pattern::GbkToUtf8(pattern::TrimBlanks(bytes));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at`; -1 when there is none.
long EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The bytes one unit of `text` at `at` stands for, read as JSON string
// text: an escape ("\/", "\n", "\u00e9", a surrogate pair) or one plain
// byte. Answers how many bytes of `text` the unit takes.
std::size_t ReadUnit(std::string_view text, std::size_t at, std::string& bytes) {
  bytes.clear();
  if (text[at] != '\\' || at + 1 >= text.size()) {
    bytes += text[at];
    return 1;
  }
  const char e = text[at + 1];
  switch (e) {
    case '"': case '\\': case '/': bytes += e; return 2;
    case 'b': bytes += '\b'; return 2;
    case 'f': bytes += '\f'; return 2;
    case 'n': bytes += '\n'; return 2;
    case 'r': bytes += '\r'; return 2;
    case 't': bytes += '\t'; return 2;
    case 'u': break;
    default: bytes += text[at]; return 1;
  }
  const long unit = EscapedUnit(text, at);
  if (unit < 0) {
    bytes += text[at];
    return 1;
  }
  if (unit >= 0xD800 && unit < 0xDC00) {
    const long low = EscapedUnit(text, at + 6);
    if (low >= 0xDC00 && low < 0xE000) {
      pattern::AppendUtf8(bytes, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                            (static_cast<unsigned long>(low) - 0xDC00));
      return 12;
    }
  }
  if (unit >= 0xD800 && unit < 0xE000) {
    bytes += text[at];  // a lone surrogate stands for no character
    return 1;
  }
  pattern::AppendUtf8(bytes, static_cast<unsigned long>(unit));
  return 6;
}

// The key hidden wherever it occurs in `text`, written as it is or with any
// of its characters JSON-escaped (a server that quotes the key it was sent
// may write "/" as "\/" or any character as "\uXXXX").
std::string MaskKey(std::string text, std::string_view key) {
  if (key.empty()) return text;
  // As written (a key holding a backslash, in a text that is no JSON) ...
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 6))
    text.replace(at, key.size(), "******");
  // ... and as JSON string text.
  std::string out;
  out.reserve(text.size());
  std::string unit;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i, matched = 0;
    while (matched < key.size() && j < text.size()) {
      const std::size_t taken = ReadUnit(text, j, unit);
      if (key.substr(matched, unit.size()) != unit) break;
      matched += unit.size();
      j += taken;
    }
    if (matched == key.size()) {
      out += "******";
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The "采集源码" pane's record of an answer.
void ShowAnswer(run::LogSink& log, const std::string& answer) {
  log.Write(Pane::kSource, kTranslateAnswerCaption, Colour::kBlue);
  log.Write(Pane::kSource, answer, Colour::kBlack);
  log.Write(Pane::kSource, std::string(88, '=') + "\r\n", Colour::kGreen);
}

std::string ReplaceAll(std::string text, std::string_view pattern, std::string_view replacement) {
  return pattern::RegexReplace(text, pattern, replacement, true);
}

// The clean-up of an extracted translation; `angle_blanks` adds the second
// service's two replacements after "&#39;".
std::string CleanUp(std::string text, bool angle_blanks) {
  text = ReplaceAll(std::move(text), "&amp;", "&");
  text = ReplaceAll(std::move(text), "&#39;", "'");
  if (angle_blanks) {
    text = ReplaceAll(std::move(text), "<\\s+", "<");
    text = ReplaceAll(std::move(text), "\\s+>", ">");
  }
  text = ReplaceAll(std::move(text), "&lt;\\s*", "<");
  text = ReplaceAll(std::move(text), "\\s*&gt;", ">");
  text = ReplaceAll(std::move(text), "&quot;", "\"");
  text = ReplaceAll(std::move(text), "\\s*/\\s*", "/");
  text = ReplaceAll(std::move(text), "\\s*=\\s*", "=");
  text = ReplaceAll(std::move(text), "#-0-#", "<!--content-->");
  text = ReplaceAll(std::move(text), "#-\\^-#", "<!--subpage-->");
  return text;
}

// Posts a form with the attempt loop and answers the decoded answer (empty
// when no attempt succeeded or a stop was asked for).
std::string PostForm(TranslateContext& ctx, const std::string& url, const std::string& body, int delay) {
  std::string answer;
  AttemptOptions options;
  options.retryLine = kTranslateRetryLine;
  options.retryLineAfterLast = false;
  FetchOutcome outcome =
      RunAttempts(ctx.client, delay, [&] { return ctx.client.HttpPost(url, "", body, true, answer); }, options);
  if (outcome != FetchOutcome::kOk) return {};
  answer = DecodeAnswer(answer);
  if (answer.empty()) return {};
  ShowAnswer(ctx.log, answer);
  return answer;
}

std::string FirstService(TranslateContext& ctx, const FormCodes& codes, const std::string& text, int delay) {
  const std::string body = "langpair=" + FormEncode(codes.pair) + "\r\ntl=" + codes.target +
                           "\r\nsl=" + codes.source + "\r\ntext=" + FormEncode(text) +
                           "\r\nhl=zh-CN\r\nie=UTF8";
  const std::string& url = ctx.settings.transurl.empty() ? storage::kDefaultTransUrl : ctx.settings.transurl;
  const std::string answer = PostForm(ctx, url, body, delay);
  if (answer.empty()) return {};
  const std::string& rule = ctx.settings.transrule.empty() ? storage::kDefaultTransRule : ctx.settings.transrule;
  std::string result = pattern::RegexMatchFirst(pattern::CompileRule(rule, {kContentMarker}), answer, true);
  if (!ctx.settings.transrule2.empty())
    result = pattern::RegexMatchAll(pattern::CompileRule(ctx.settings.transrule2, {kContentMarker}), answer, "",
                                    true);
  return CleanUp(std::move(result), false);
}

std::string SecondService(TranslateContext& ctx, const char* code, const std::string& text, int delay) {
  const std::string body = std::string("type=") + code +
                           "\r\nkeyfrom=fanyi.web\r\nsmartresult=dict\r\nsmartresult=rule\r\ni=" +
                           FormEncode(text) + "\r\nue=UTF-8\r\naction=翻译";
  const std::string& url = ctx.settings.transurlyd.empty() ? storage::kDefaultTransUrlYd : ctx.settings.transurlyd;
  const std::string answer = PostForm(ctx, url, body, delay);
  if (answer.empty()) return {};
  const std::string& rule =
      ctx.settings.transruleyd.empty() ? storage::kDefaultTransRuleYd : ctx.settings.transruleyd;
  std::string result = pattern::RegexMatchFirst(pattern::CompileRule(rule, {kContentMarker}), answer, true);
  return CleanUp(std::move(result), true);
}

// --- the self-hosted service -------------------------------------------------

enum class PieceEnd { kOk, kFailed, kStopped };

// Translates one piece (its surrounding blanks are kept out of the request
// and put back around the translation).
PieceEnd LibrePiece(TranslateContext& ctx, const LibreCodes& codes, const std::string& url,
                    std::string_view piece, bool html, int delay, std::string& out) {
  const std::string& key = ctx.settings.librekey;
  std::size_t lead = 0, trail = piece.size();
  while (lead < trail && static_cast<unsigned char>(piece[lead]) <= ' ') ++lead;
  while (trail > lead && static_cast<unsigned char>(piece[trail - 1]) <= ' ') --trail;
  const std::string_view core = piece.substr(lead, trail - lead);
  if (!HasTranslatableText(core)) {
    out.append(piece);
    return PieceEnd::kOk;
  }
  std::vector<std::pair<std::string, std::string>> members = {
      {"q", std::string(core)}, {"source", codes.source}, {"target", codes.target},
      {"format", html ? "html" : "text"}};
  if (!key.empty()) members.emplace_back("api_key", key);
  const std::string request = JsonObject(members);

  std::string translated;
  bool refused = false;  // an error answer that another attempt cannot change
  AttemptOptions options;
  options.retryLine = kTranslateRetryLine;
  options.retryLineAfterLast = false;
  FetchOutcome outcome = RunAttempts(
      ctx.client, delay,
      [&] {
        std::string answer;
        if (!ctx.client.HttpPostJson(url, request, answer)) return false;
        const long status = ctx.client.LastState().status;
        const std::string shown = MaskKey(std::string(pattern::TrimBlanks(answer)), key);
        if (!shown.empty()) ShowAnswer(ctx.log, shown);
        std::map<std::string, std::string> strings;
        if (!ParseJsonObject(answer, strings)) {
          ctx.log.Write(Pane::kWork,
                        "错误：翻译服务的回答不是JSON（HTTP " + std::to_string(status) + "）：" +
                            ClipForLog(shown.empty() ? std::string("(空)") : shown),
                        Colour::kRed);
          return false;
        }
        auto error = strings.find("error");
        if (status >= 400 || error != strings.end()) {
          std::string said = error != strings.end() ? error->second : std::string("(无说明)");
          ctx.log.Write(Pane::kWork,
                        "错误：翻译服务返回错误（HTTP " + std::to_string(status) + "）：" +
                            ClipForLog(MaskKey(said, key)),
                        Colour::kRed);
          // Too many requests and server faults may pass; a refused request
          // (bad key, unknown language, too long) is refused again.
          if (status == 429 || status >= 500) return false;
          refused = true;
          return true;
        }
        auto text = strings.find("translatedText");
        if (text == strings.end()) {
          ctx.log.Write(Pane::kWork, "错误：翻译服务的回答中没有translatedText", Colour::kRed);
          return false;
        }
        translated = text->second;
        return true;
      },
      options);
  if (outcome == FetchOutcome::kStopped) return PieceEnd::kStopped;
  if (outcome != FetchOutcome::kOk || refused) return PieceEnd::kFailed;
  out.append(piece.substr(0, lead));
  out.append(translated);
  out.append(piece.substr(trail));
  return PieceEnd::kOk;
}

std::string LibreService(TranslateContext& ctx, const LibreCodes& codes, const std::string& text, int delay) {
  // The separators of several matches and of content pages travel as HTML
  // comments, as the other services give them back.
  std::string body = ReplaceAll(text, "#-0-#", "<!--content-->");
  body = ReplaceAll(std::move(body), "#-\\^-#", "<!--subpage-->");
  const bool html = LooksLikeHtml(body);
  const std::string url = LibreTranslateUrl(ctx.settings.libreurl.empty() ? storage::kDefaultLibreUrl
                                                                           : ctx.settings.libreurl);
  const int limit = ctx.settings.librepiece > 0 ? ctx.settings.librepiece : storage::kDefaultLibrePiece;
  const std::vector<std::string_view> pieces = SplitForTranslation(body, static_cast<std::size_t>(limit));
  if (pieces.size() > 1)
    ctx.log.Write(Pane::kWork,
                  "状态：翻译文字较长，分" + std::to_string(pieces.size()) + "段提交翻译服务（每段最多" +
                      std::to_string(limit) + "字）",
                  Colour::kBlack);
  std::string result;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    switch (LibrePiece(ctx, codes, url, pieces[i], html, delay, result)) {
      case PieceEnd::kOk: break;
      case PieceEnd::kStopped: return {};
      case PieceEnd::kFailed:
        ctx.log.Write(Pane::kWork,
                      pieces.size() > 1 ? "错误：第" + std::to_string(i + 1) + "段翻译失败，放弃本次翻译"
                                        : std::string("错误：翻译失败"),
                      Colour::kRed);
        return {};
    }
  }
  return result;
}

}  // namespace

std::vector<int> OfferedModes(int service) {
  std::vector<int> modes;
  for (int mode = 1; mode <= 11; ++mode)
    if (ServiceOffers(service, mode)) modes.push_back(mode);
  return modes;
}

bool ServiceOffers(int service, int mode) {
  switch (service) {
    case kServiceFirst: return FirstServiceCodes(mode) != nullptr;
    case kServiceSecond: return SecondServiceCode(mode) != nullptr;
    case kServiceLibre: return LibreServiceCodes(mode) != nullptr;
    default: return false;
  }
}

std::string LibreTranslateUrl(std::string_view address) {
  std::string url(pattern::TrimBlanks(address));
  const std::string_view suffix = "/translate";
  if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0)
    return url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(suffix);
}

std::string Translate(TranslateContext& ctx, int service, int mode, int /*codepage*/, std::string_view text,
                      int delay) {
  // Text is UTF-8 throughout the program, whatever code page the target
  // uses, so the code page needs no conversion here.
  const std::string trimmed(pattern::TrimBlanks(text));
  if (service == kServiceFirst) {
    if (const FormCodes* codes = FirstServiceCodes(mode)) return FirstService(ctx, *codes, trimmed, delay);
  } else if (service == kServiceSecond) {
    if (const char* code = SecondServiceCode(mode)) return SecondService(ctx, code, trimmed, delay);
  } else if (service == kServiceLibre) {
    if (const LibreCodes* codes = LibreServiceCodes(mode)) return LibreService(ctx, *codes, trimmed, delay);
  }
  return trimmed;
}

}  // namespace kestrin::net
