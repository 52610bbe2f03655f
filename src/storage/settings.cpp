/*
 * Builds the table of settings that headless users may read and change, and checks a typed value
 * against the rules of its setting before it is stored. Each entry gives a column name, a kind,
 * and the kind's limits: range, listed choices, length, secrecy, and what an empty number stores.
 * The table is built once, on first use, and shared for the rest of the run. FindSetting looks up
 * an entry by name. CheckSettingValue turns accepted input into the plain text that
 * WriteSettingColumn stores. LoadSettings and SaveSelections only pass the record on to the SQL in
 * settings_store.
 */
#include "storage/settings.h"

#include <charconv>
#include <climits>

#include "pattern/text_codec.h"
#include "storage/database.h"
#include "storage/proxy_address.h"
#include "storage/settings_store.h"

namespace kestrin::storage {

// Only forwards to ReadSettings. The rules for a missing row, and the rebuilding of timeplans and
// runplans, are there.
void LoadSettings(storage::Database& db, TRDATABASE& s) { storage::ReadSettings(db, s); }

void SaveSelections(storage::Database& db, const TRDATABASE& s) { storage::WriteSelections(db, s); }

namespace {

// The three makers use designated initializers, so each field they do not name keeps its default
// from SettingInfo. For example, Text leaves ifEmpty null and choices empty.
SettingInfo Bool(const char* name, const char* help) {
  return {.name = name, .kind = SettingKind::kBool, .help = help};
}
SettingInfo Int(const char* name, int low, int high, const char* if_empty, const char* help) {
  return {.name = name, .kind = SettingKind::kInt, .low = low, .high = high, .ifEmpty = if_empty, .help = help};
}
SettingInfo Text(const char* name, SettingKind kind, int max_length, bool secret, const char* help) {
  return {.name = name, .kind = kind, .maxLength = max_length, .secret = secret, .help = help};
}

// The order here is the order in which SettingsCatalog, and therefore ReadSettingColumns, lists
// the settings. The order of "0,2,1" only affects how the choices are shown in the error text.
// Each Int entry passes an ifEmpty string, so an empty entry for these settings is stored as that
// string rather than refused.
std::vector<SettingInfo> MakeCatalog() {
  return {
      Bool("isloginrun", "开机自动运行KS"),
      Bool("isauto", "KS启动后自动开始工作"),
      Bool("ismini", "启动后最小化"),
      Bool("autoupdate", "启用自动更新"),
      Int("delaytime", 0, 99999, "1", "方案执行间隔时间 (秒)"),
      Int("readtimeout", 0, 99999, "1", "访问网络超时时间 (秒)"),
      Int("trymax", 1, 99, "1", "访问网络重试次数"),
      {.name = "isproxy", .kind = SettingKind::kChoice, .choices = "0,2,1",
       .help = "0 不使用代理服务器, 2 启用IE代理设置 (环境变量), 1 启用代理服务器"},
      Text("proxyURL", SettingKind::kProxy, 200, false, "代理服务器地址 ([协议://]主机[:端口])"),
      Int("proxyport", 1, 99999, "80", "代理服务器端口"),
      Text("proxyuser", SettingKind::kText, 100, false, "代理用户"),
      Text("proxypwd", SettingKind::kText, 100, true, "代理密码"),
      Text("Trojancode", SettingKind::kLongText, 0, false, "电信劫持HTTP特征码"),
      Text("userAgent", SettingKind::kLongText, 0, false, "UserAgent"),
      Text("transrule", SettingKind::kLongText, 0, false, "翻译语法: Google分析 (空为内置规则)"),
      Text("transrule2", SettingKind::kLongText, 0, false, "翻译语法: Google二次分析 (空为内置规则)"),
      Text("transruleyd", SettingKind::kLongText, 0, false, "翻译语法: 有道分析 (空为内置规则)"),
      Text("transurl", SettingKind::kUrl, 500, false, "Google翻译地址 (空为内置地址)"),
      Text("transurlyd", SettingKind::kUrl, 500, false, "有道翻译地址 (空为内置地址)"),
      Text("libreurl", SettingKind::kUrl, 500, false, "自建翻译服务地址 (LibreTranslate 接口, 空为 http://localhost:5000)"),
      Text("librekey", SettingKind::kText, 200, true, "自建翻译服务密钥 (api_key, 可空)"),
      Int("librepiece", kMinLibrePiece, kMaxLibrePiece, "5000", "自建翻译服务每次最多发送的字符数"),
      Int("transfertimeout", 0, 99999, "0", "网页传输总时限 (秒, 0 为默认: 访问网络超时的 10 倍, 至少 600)"),
      Int("downloadtimeout", 0, 99999, "0", "文件下载总时限 (秒, 0 为默认: 访问网络超时的 60 倍, 至少 3600)"),
      Int("minspeed", 0, INT_MAX, "0", "传输的最低平均速度 (字节/秒, 0 为默认 100)"),
      Int("minspeedafter", 0, 99999, "0", "收到首个字节多少秒后开始检查最低速度 (秒, 0 为默认 30)"),
      Int("downloadmax", 1, kMaxDownloadMax, "256", "单个下载文件的大小上限 (MB, 默认 256)"),
      Int("workers", 1, kMaxWorkers, "1", "同时处理文章的工作线程数 (默认 1)"),
      Int("hostlimit", 1, kMaxHostLimit, "2", "同一网站同时进行的访问数上限 (默认 2)"),
      Int("renderrecycle", 1, kMaxRenderRecycle, "200", "渲染程序每渲染多少页后重新启动 (默认 200)"),
      Int("renderpool", 1, kMaxRenderPool, "2", "同时渲染网页的渲染程序数 (默认 2)"),
      Int("reccj", 0, INT_MAX, "0", "采集规则编辑器上次选中的位置"),
      Int("recmg", 0, INT_MAX, "0", "中间规则编辑器上次选中的位置"),
      Int("recpost", 0, INT_MAX, "0", "发布规则编辑器上次选中的位置"),
      Int("recplan", 0, INT_MAX, "0", "方案编辑器上次选中的位置"),
      Text("recplansel", SettingKind::kIdList, 0, false, "上次退出时勾选的方案 (,id,id,)"),
  };
}

// Trims only spaces and tabs. Line breaks stay, so "1\n" is not a valid boolean, and a text value
// with a break is still refused later.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Allows one leading '+', which std::from_chars alone refuses: "+42" gives 42. "+" alone and ""
// fail the emptiness test. "12abc" fails because the parse stops before the end. A number beyond
// long long fails through ec.
bool ParseInt(std::string_view text, long long& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// Characters of UTF-8 text (continuation bytes not counted).
size_t Characters(std::string_view text) {
  // Counts every byte that does not have the form 10xxxxxx. For example, "é" is the two bytes C3
  // A9 and counts as 1. The caller has already refused invalid UTF-8, so this is a true character
  // count.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Either CR or LF counts, so Windows, Unix and lone-CR breaks are all caught.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

const std::vector<SettingInfo>& SettingsCatalog() {
  // A function-local static is built once, and its entries never move. The pointers that
  // FindSetting returns therefore stay valid for the whole run, and WriteSettingColumn can compare
  // them by address.
  static const std::vector<SettingInfo> catalog = MakeCatalog();
  return catalog;
}

// A linear scan that ignores letter case. It returns the first match, so "DelayTime" finds
// "delaytime".
const SettingInfo* FindSetting(std::string_view name) {
  for (const SettingInfo& info : SettingsCatalog())
    if (EqualsNoCase(info.name, name)) return &info;
  return nullptr;
}

std::string CheckSettingValue(const SettingInfo& info, std::string_view input, std::string& value) {
  // Runs before the switch, so every kind, kLongText included, must be valid UTF-8.
  if (!pattern::IsValidUtf8(input)) return "不是有效的 UTF-8 文本";
  switch (info.kind) {
    case SettingKind::kBool: {
      std::string_view v = TrimBlanks(input);
      // Blanks are trimmed and the words are matched without regard to case. For example, " Yes "
      // stores "1" and "OFF" stores "0". Any other input, such as "2", is refused.
      if (v == "1" || EqualsNoCase(v, "true") || EqualsNoCase(v, "yes") || EqualsNoCase(v, "on")) {
        value = "1";
        return {};
      }
      if (v == "0" || EqualsNoCase(v, "false") || EqualsNoCase(v, "no") || EqualsNoCase(v, "off")) {
        value = "0";
        return {};
      }
      return "应为 0 或 1";
    }
    case SettingKind::kInt: {
      std::string_view v = TrimBlanks(input);
      // An empty entry stores ifEmpty as it stands, without the range check. For example, an empty
      // "trymax" stores "1".
      if (v.empty()) {
        if (!info.ifEmpty) return "不能为空";
        value = info.ifEmpty;
        return {};
      }
      long long n = 0;
      if (!ParseInt(v, n)) return "应为整数";
      // The check is made in long long, so a value too big for int, such as 99999999999, gets the
      // range message rather than an overflow.
      if (n < info.low || n > info.high)
        return "应在 " + std::to_string(info.low) + " 到 " + std::to_string(info.high) + " 之间";
      // Stores the number in its plain form: "+007" becomes "7".
      value = std::to_string(n);
      return {};
    }
    case SettingKind::kChoice: {
      std::string_view v = TrimBlanks(input);
      long long n = 0;
      std::string_view choices = info.choices;
      if (ParseInt(v, n)) {
        // Walks the comma-separated list one piece at a time. For input "2" against "0,2,1", the
        // piece "0" does not match, "2" does, and "2" is stored. Input that is not a number skips
        // the loop and gets the list in the error.
        while (!choices.empty()) {
          size_t comma = choices.find(',');
          long long c = 0;
          if (ParseInt(choices.substr(0, comma), c) && c == n) {
            value = std::to_string(n);
            return {};
          }
          // After the last piece, find gives npos, which empties the list and ends the loop.
          choices = comma == std::string_view::npos ? std::string_view() : choices.substr(comma + 1);
        }
      }
      return std::string("应为以下之一: ") + info.choices;
    }
    case SettingKind::kText:
      // Plain text is not trimmed, so leading and trailing blanks are kept. Only line breaks and
      // length are refused.
      if (HasLineBreak(input)) return "不能包含换行";
      // The limit is in characters, not bytes. 100 Chinese characters fit a limit of 100 even
      // though they are 300 bytes.
      if (info.maxLength > 0 && Characters(input) > static_cast<size_t>(info.maxLength))
        return "最多 " + std::to_string(info.maxLength) + " 个字符";
      value = std::string(input);
      return {};
    case SettingKind::kLongText:
      // Long text accepts anything that passed the UTF-8 check, line breaks included.
      value = std::string(input);
      return {};
    case SettingKind::kUrl: {
      std::string_view v = TrimBlanks(input);
      if (HasLineBreak(v) || v.find_first_of(" \t") != std::string_view::npos) return "地址不能包含空白或换行";
      if (info.maxLength > 0 && Characters(v) > static_cast<size_t>(info.maxLength))
        return "最多 " + std::to_string(info.maxLength) + " 个字符";
      auto starts = [&](std::string_view prefix) {
        return v.size() > prefix.size() && EqualsNoCase(v.substr(0, prefix.size()), prefix);
      };
      // An empty address is accepted. ReadSettings then uses the built-in address in its place.
      if (!v.empty() && !starts("http://") && !starts("https://")) return "应为以 http:// 或 https:// 开头的地址 (或留空)";
      value = std::string(v);
      return {};
    }
    case SettingKind::kProxy: {
      // Only an address: the value reaches the browser and the HTTP client
      // as one word, and must not carry anything else.
      if (HasLineBreak(input)) return "不能包含换行";
      // Line breaks are checked before trimming because TrimBlanks does not remove them.
      std::string v(TrimBlanks(input));
      if (info.maxLength > 0 && Characters(v) > static_cast<size_t>(info.maxLength))
        return "最多 " + std::to_string(info.maxLength) + " 个字符";
      std::string why;
      // An empty value is accepted without the address check, as a proxy setting that is not set.
      if (!v.empty() && !ValidProxySetting(v, 1, why)) return "应为 [协议://]主机[:端口]：" + why;
      value = v;
      return {};
    }
    case SettingKind::kIdList: {
      std::string_view v = TrimBlanks(input);
      // Only digits and commas are allowed. ",1,2," and ",1,2" pass, "1,2" fails at the
      // front-comma check, and ",a," fails here.
      for (char c : v)
        if (c != ',' && (c < '0' || c > '9')) return "应为以逗号分隔的方案 id, 如 ,1,2,";
      if (!v.empty() && v.front() != ',') return "应以逗号开头, 如 ,1,2,";
      value = std::string(v);
      return {};
    }
  }
  // Reached only when info.kind holds a value that none of the cases above covers.
  return "未知的设置类型";
}

// Every secret that is set shows as the same six asterisks, so its length is not shown either.
std::string MaskSecret(std::string_view secret) { return secret.empty() ? std::string() : "******"; }

}  // namespace kestrin::storage
