// The settings record: the one row of table base, read at start-up and
// whenever the settings editor saves or closes. One instance is shared by the
// whole program; network code reads its attempt budget and time-out here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {
class Database;
}

namespace kestrin::storage {

// Patterns that cut a translation out of the services' answers when the
// settings leave them empty.
inline constexpr const char* kDefaultTransRule =
    "<span id=result_box class=<%var%>><%content%></span></div></div><div id=gt-res-tools";
inline constexpr const char* kDefaultTransRule2 = "<span title=<%var%>><%content%></span>";
inline constexpr const char* kDefaultTransRuleYd = "<textarea<%var%>name=\"o\"><%content%></textarea>";

// Addresses of the translation services when the settings leave them empty:
// the web forms of the two page services, and the usual address of a
// self-hosted LibreTranslate server (its "/translate" is added when the
// address does not end in it).
inline constexpr const char* kDefaultTransUrl = "https://translate.google.com/translate_t";
inline constexpr const char* kDefaultTransUrlYd = "https://fanyi.youdao.com/translate";
inline constexpr const char* kDefaultLibreUrl = "http://localhost:5000";
// Most characters sent to the self-hosted service in one request.
inline constexpr int kDefaultLibrePiece = 5000;
inline constexpr int kMinLibrePiece = 100;
inline constexpr int kMaxLibrePiece = 1000000;
// The most one downloaded file may hold, in MB (setting downloadmax).
inline constexpr int kDefaultDownloadMax = 256;
inline constexpr int kMaxDownloadMax = 1048576;
// Run threads that take articles at once (setting workers), and fetches one
// host gets at once across them (setting hostlimit).
inline constexpr int kDefaultWorkers = 1;
inline constexpr int kMaxWorkers = 64;
inline constexpr int kDefaultHostLimit = 2;
inline constexpr int kMaxHostLimit = 64;
// Pages the page renderer shows before it is started afresh (renderrecycle).
inline constexpr int kDefaultRenderRecycle = 200;
inline constexpr int kMaxRenderRecycle = 100000;
// Page renderers that run at once, each rendering one page (renderpool).
inline constexpr int kDefaultRenderPool = 2;
inline constexpr int kMaxRenderPool = 16;

struct TRDATABASE {
  bool loaded = false;
  std::string Trojancode;  // hijack signature; empty disables the test
  std::string userAgent;
  int delaytime = 0;   // seconds between two rounds of list collection
  int attempts = 0;    // tries of every network step: trymax + 1
  int isproxy = 0;     // 0 direct, 1 named proxy, 2 the environment's proxy settings
  std::string proxyURL;
  int proxyport = 0;
  std::string proxyuser;
  std::string proxypwd;
  std::string recplansel;  // ",id,id" ticked plans at the last exit
  std::string runplans;    // timed plans now inside their window; "," after a load
  bool isloginrun = false;
  bool ismini = false;
  bool isauto = false;
  bool autoupdate = false;
  std::string timeplans;  // "," + id + "," for every timed plan
  int reccj = 0, recmg = 0, recpost = 0, recplan = 0;  // editors' remembered positions
  int readtimeout = 0;  // seconds without response before a network step is abandoned
  // Bounds on one transfer besides the silence of readtimeout, so that a
  // server that drips a byte now and then cannot hold a step for ever.
  // 0 takes the default of each (see net::TransferBoundsOf).
  int transfertimeout = 0;  // seconds a page request may take in all
  int downloadtimeout = 0;  // seconds a download into a file may take in all
  int minspeed = 0;         // bytes a second the average must reach ...
  int minspeedafter = 0;    // ... once this many seconds have passed since the first byte
  int downloadmax = kDefaultDownloadMax;  // MB one downloaded file may hold (HTTP and FTP)
  int workers = kDefaultWorkers;          // run threads taking articles at once
  int hostlimit = kDefaultHostLimit;      // fetches to one host at once, program-wide
  int renderrecycle = kDefaultRenderRecycle;  // pages per page renderer before a fresh one
  int renderpool = kDefaultRenderPool;        // page renderers at once (each one page at a time)
  std::string transrule, transrule2, transruleyd;
  // Translation service addresses (built-in defaults when empty in the
  // table), the self-hosted service's key (a secret: never logged or shown)
  // and the most characters it gets in one request.
  std::string transurl, transurlyd, libreurl, librekey;
  int librepiece = kDefaultLibrePiece;
};

// The columns of base as headless users see and change them, with the
// settings editor's rules for each.
enum class SettingKind {
  kBool,     // 0/1 (also true/false)
  kInt,      // a whole number within [low, high]
  kChoice,   // one of the listed whole numbers
  kText,     // one line, at most maxLength characters when maxLength > 0
  kLongText, // any text, line breaks allowed
  kUrl,      // empty, or an http:// or https:// address on one line
  kIdList,   // empty, or "," followed by plan ids each with a comma
  kProxy,    // empty, or "[scheme://]host[:port]" (the port may stand apart)
};

struct SettingInfo {
  const char* name;  // the column
  SettingKind kind;
  int low = 0, high = 0;      // kInt range
  int maxLength = 0;          // kText: characters, 0 for no limit
  const char* choices = "";   // kChoice: the allowed values, comma separated
  bool secret = false;        // a password or key: always shown masked
  const char* ifEmpty = nullptr;  // kInt: what an empty entry stores; null: refused
  const char* help = "";      // what the setting is, in the editor's words
};

// Every setting, in the order they are listed.
const std::vector<SettingInfo>& SettingsCatalog();
// The entry of a column name (letter case ignored); null when unknown.
const SettingInfo* FindSetting(std::string_view name);
// Checks `input` against the rules of `info`. On success `value` gets the
// value to store (booleans and numbers in their plain form) and the answer
// is empty; otherwise the answer says what is wrong and `value` is left.
std::string CheckSettingValue(const SettingInfo& info, std::string_view input, std::string& value);
// What a secret looks like wherever it is shown: "******" when set, empty
// when not.
std::string MaskSecret(std::string_view secret);

// Reads the settings row. With no row, `loaded` is false and every other field
// keeps its value; timeplans is rebuilt and runplans reset either way.
void LoadSettings(storage::Database& db, TRDATABASE& settings);

// Saves the ticked plans and the editors' positions at shutdown. Errors are
// ignored: an exit never waits on this save.
void SaveSelections(storage::Database& db, const TRDATABASE& settings);

}  // namespace kestrin::storage
