#include "storage/records.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "pattern/rule_pattern.h"
#include "pattern/text_helpers.h"
#include "storage/database.h"
#include "storage/local_time.h"

namespace kestrin::storage {
namespace {

// Folds only A to Z; bytes of UTF-8 multibyte characters are all above 0x7F and pass unchanged, so
// folding never alters a Chinese character.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Naive scan from `from`, comparing byte by byte with ASCII folding: "<@/A@>" is found in
// "x<@/a@>" at 1. An empty needle matches at `from` when `from` lies within the text.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (text.size() < needle.size()) return std::string_view::npos;
  // The bound i + needle.size() <= text.size() keeps every compared byte inside the text; a `from`
  // past the end makes the loop run zero times.
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && LowerAscii(text[i + j]) == LowerAscii(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Advancing pos past the inserted text keeps the replacement from being scanned again, so
// replacing "\r\n" with "|" in "a\r\nb\r\n" gives "a|b|".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// "http://" alone (any letter case) counts as no address.
std::string Address(std::string_view raw) {
  std::string value = TrimText(raw);
  if (EqualsNoCase(value, "http://")) value.clear();
  return value;
}

std::string EmptyIfBareScheme(std::string value) {
  if (value == "http://") value.clear();
  return value;
}

// Saturates a 64-bit column value into int: 3000000000 becomes INT_MAX rather than wrapping to a
// negative number.
int Clamp32(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The id text of a loader as a row id; false when it is not a whole number.
bool ParseId(std::string_view text, int64_t& id) {
  // After trimming, from_chars needs all the rest to be digits with an optional leading minus, so
  // "12" passes while "+12", "12a" or a value beyond int64 fail.
  std::string trimmed = TrimText(text);
  if (trimmed.empty()) return false;
  const char* first = trimmed.data();
  const char* last = first + trimmed.size();
  auto [ptr, ec] = std::from_chars(first, last, id);
  return ec == std::errc() && ptr == last;
}

// Used when a list row has no posttime.
std::string NowText() { return FormatLocalTime(std::time(nullptr), kDateTimeFormat); }

// Runs "select * from <table> where id=:id" and leaves the statement on the
// row. Answers false with `errmsg` set when the id is empty, there is no row,
// or the database fails (then the message carries the database's reason).
std::optional<Statement> SelectRow(Database& db, const char* table, std::string_view id,
                                   const char* invalid, const char* missing, std::string& errmsg) {
  // A blank id takes the `invalid` message; a non-numeric id, a missing row or a failing prepare
  // all take `missing`.
  if (TrimText(id).empty()) {
    errmsg = invalid;
    return std::nullopt;
  }
  int64_t key = 0;
  if (!ParseId(id, key)) {
    errmsg = missing;
    return std::nullopt;
  }
  Statement row = db.Prepare(std::string("select * from ") + table + " where id=:id");
  if (!row.ok()) {
    // The database's reason goes inside full-width parentheses after the not-found message.
    errmsg = std::string(missing) + "（" + db.error() + "）";
    return std::nullopt;
  }
  row.Bind("id", key);
  // A failed Step with no error text means there is no row; only a real error appends its reason.
  if (!row.Step()) {
    errmsg = row.error().empty() ? std::string(missing) : std::string(missing) + "（" + row.error() + "）";
    return std::nullopt;
  }
  // The statement is returned positioned on the row, so the caller reads columns straight from it.
  return row;
}

// Reads an integer column as the original did for the title and body length
// limits: any value that is not a number makes the whole group fall back.
bool ReadLength(const Statement& row, const char* column, int& out) {
  // A missing column fails the whole group, while a null column reads as 0.
  if (!row.HasColumn(column)) return false;
  if (row.IsNull(column)) {
    out = 0;
    return true;
  }
  std::string text = TrimText(row.Text(column));
  char* end = nullptr;
  // strtod accepts decimals, so "12.7" reads as 12 after the cast truncates; text with trailing
  // letters, like "12px", or an empty text fails the group.
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return false;
  // The sign is dropped, so "-30" gives 30; values above INT_MAX saturate.
  value = value < 0 ? -value : value;
  out = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return true;
}

// Every named block of a column, in order of appearance: name and inside.
std::vector<std::pair<std::string, std::string>> AllBlocks(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> blocks;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("<@", pos);
    if (open == std::string_view::npos) break;
    size_t name_end = text.find("@>", open + 2);
    if (name_end == std::string_view::npos) break;
    std::string name(text.substr(open + 2, name_end - open - 2));
    // An empty name or one starting with '/' is a closing or stray tag; the scan moves two bytes
    // on to the next "<@".
    if (name.empty() || name[0] == '/') {
      pos = open + 2;
      continue;
    }
    // The closing tag is matched without regard to ASCII case, so "<@A@>x<@/a@>" gives the block
    // ("A", "x"). An opener with no closing tag is skipped the same way.
    std::string closing = "<@/" + name + "@>";
    size_t close = FindNoCase(text, closing, name_end + 2);
    if (close == std::string_view::npos) {
      pos = open + 2;
      continue;
    }
    blocks.emplace_back(name, std::string(text.substr(name_end + 2, close - name_end - 2)));
    // Scanning resumes after the closing tag, so blocks nested inside a block are not listed on
    // their own.
    pos = close + closing.size();
  }
  return blocks;
}

// Options of a data item are written -1/0; a word form is accepted too.
bool ReadFlag(std::string_view piece) {
  std::string text = TrimText(piece);
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false") || text.empty()) return false;
  // Any other whole integer is true when nonzero: "-1" and "1" are true, "0" is false, and text
  // such as "yes" or "1x" is false.
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && value != 0;
}

// Splits at `sep` and drops empty pieces without trimming: "a,,b," gives "a" and "b", while a
// piece " " is kept.
std::vector<std::string> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::string TrimText(std::string_view text) {
  // Every byte at or below 0x20 counts as blank: space, tab, CR, LF and other control characters.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return std::string(text.substr(b, e - b));
}

// "a\r\nb\r\n" gives "a" and "b" with no empty last line, while "a\n\nb" keeps the empty middle
// line; empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    // Steps over the LF of a CR LF pair so that it does not make an extra empty line.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

// Each entry is parsed as a whole trimmed integer; anything else, overflow included, counts as 0.
// The numbers are sorted and written back in place of the texts, so {"10", "x", " 2"} becomes
// {"0", "2", "10"}.
void SortNumbers(std::vector<std::string>& list) {
  if (list.size() < 2) return;
  std::vector<long long> numbers;
  numbers.reserve(list.size());
  for (const auto& entry : list) {
    std::string text = TrimText(entry);
    long long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) value = 0;
    numbers.push_back(value);
  }
  std::sort(numbers.begin(), numbers.end());
  for (size_t i = 0; i < list.size(); ++i) list[i] = std::to_string(numbers[i]);
}

// shrink_to_fit after clear asks to give back the capacity that clear alone keeps, which matters
// for the page sources.
void TRDataFile::ClearLists() {
  pagecode.clear();
  pagecode.shrink_to_fit();
  pageurl.clear();
  pageurl.shrink_to_fit();
  paraitems.clear();
  paraitems.shrink_to_fit();
}

// ------------------------------------------------------------------ loaders

void LoadPlan(Database& db, TRDataPlan& plan, std::string_view id) {
  // Cleared first, so every early return leaves the record marked unloaded with errmsg set.
  plan.loaded = false;
  std::optional<Statement> found = SelectRow(db, "plan", id, "方案编号无效", "未找到该方案", plan.errmsg);
  if (!found) {
    // A plan that cannot be read counts as not found.
    if (plan.errmsg != "方案编号无效") plan.errmsg = "未找到该方案";
    return;
  }
  Statement& row = *found;
  plan.loaded = true;
  plan.errmsg.clear();
  plan.id = Clamp32(row.Int("id"));
  plan.name = TrimText(row.Text("name"));
  plan.rulecj = Clamp32(row.Int("rulecj"));
  plan.rulemg = Clamp32(row.Int("rulemg"));
  plan.rulepost = Clamp32(row.Int("rulepost"));
  plan.ymdir = Clamp32(row.Int("ymdir"));
  plan.deldownfile = row.Bool("deldownfile");
  plan.forcepost = row.Bool("forcepost");
  plan.selfchk = row.Bool("selfchk");
  plan.chkmode = Clamp32(row.Int("chkmode"));
  plan.prename = TrimText(row.Text("prename"));
  plan.filepath = TrimText(row.Text("filepath"));
  plan.postsort = row.Bool("postsort");
  // Read twice: plandelay_column takes null as 0 and plandelay takes null as 30.
  plan.plandelay_column = Clamp32(row.Int("plandelay"));
  plan.plandelay = Clamp32(row.Int("plandelay", 30));
  plan.istime = row.Bool("istime");
  // Only the trimmed inside of the column's autotime block is kept.
  plan.autotime = TrimText(pattern::GetBlock("autotime", row.Text("autotime")));
}

void LoadCj(Database& db, TRDataCj& cj, std::string_view id) {
  cj.loaded = false;
  std::optional<Statement> found = SelectRow(db, "rule_c", id, "采集规则编号无效", "未找到该采集规则", cj.errmsg);
  if (!found) return;
  Statement& row = *found;
  cj.loaded = true;
  cj.errmsg.clear();
  cj.id = Clamp32(row.Int("id"));
  cj.name = TrimText(row.Text("name"));
  cj.Urllist = Address(row.Text("Urllist"));
  cj.RLlist = row.Text("RLlist");
  cj.RLlisttitle = row.Text("RLlisttitle");
  cj.Urlfile = Address(row.Text("Urlfile"));
  cj.subpageflag = Clamp32(row.Int("subpageflag"));
  cj.subpagepost = row.Bool("subpagepost");
  cj.subpageRL2 = row.Text("subpageRL2");
  cj.subpageurl2 = TrimText(row.Text("subpageurl2"));
  cj.RLpage = row.Text("RLpage");
  cj.RLpageurl = row.Text("RLpageurl");
  cj.URLpage = EmptyIfBareScheme(row.Text("URLpage"));
  cj.subpagestart = TrimText(row.Text("subpagestart"));
  cj.subpageend = TrimText(row.Text("subpageend"));
  cj.subpagestep = Clamp32(row.Int("subpagestep"));
  cj.subpagecode = row.Text("subpagecode");
  cj.subpageendcode = row.Text("subpageendcode");
  cj.len_t = Clamp32(row.Int("len_t"));
  cj.lentl = Clamp32(row.Int("lentl"));
  // CR LF separated lines become one "|" joined text; a lone LF or CR is left as it is.
  cj.urlattr = ReplaceAll(TrimText(row.Text("urlattr")), "\r\n", "|");
  cj.autolist = row.Bool("autolist");
  cj.Urlautolist = EmptyIfBareScheme(row.Text("Urlautolist"));
  cj.autoliststart = TrimText(row.Text("autoliststart"));
  cj.autolistend = TrimText(row.Text("autolistend"));
  cj.autostep = Clamp32(row.Int("autostep"));
  cj.down = row.Bool("down");
  cj.URLlogin = EmptyIfBareScheme(row.Text("URLlogin"));
  cj.lgcookies = row.Text("lgcookies");
  cj.filetype = TrimText(row.Text("filetype"));
  cj.filedownurl = TrimText(row.Text("filedownurl"));
  cj.filedownsign = ReplaceAll(TrimText(row.Text("filedownsign")), "\r\n", "|");
  cj.userparaname = row.Text("userparaname");
  cj.userpararule = row.Text("userpararule");
  cj.userparaflag = row.Text("userparaflag");
  cj.sort = Clamp32(row.Int("sort"));
  cj.getall = row.Bool("getall");
  // A negative getnum in the column is raised to 0.
  cj.getnum = std::max(0, Clamp32(row.Int("getnum")));
  cj.getrandom = row.Bool("getrandom");
  cj.pagesname = row.Text("pagesname");
  cj.pagesitem = row.Text("pagesitem");
  cj.pagesrule = row.Text("pagesrule");
  cj.pagesurl = row.Text("pagesurl");
  cj.zhengliname = row.Text("zhengliname");
  cj.zhengliitem = row.Text("zhengliitem");
  cj.Compresspage = row.Bool("Compresspage");
  cj.charset = Clamp32(row.Int("charset"));
  cj.accessdelay = Clamp32(row.Int("accessdelay"));
  cj.isurlencode = row.Bool("isurlencode");
  cj.renderlist = row.Bool("renderlist");
  cj.renderpage = row.Bool("renderpage");
  cj.renderwait = TrimText(row.Text("renderwait"));
  // Defaults to 500 ms and is held within 0 to 60000.
  cj.rendersettle = std::clamp(Clamp32(row.Int("rendersettle", 500)), 0, 60000);
  cj.rendertime = Clamp32(row.Int("rendertime", 20));
  // Zero or below falls back to 20 seconds, and the cap is 600: -5 gives 20 and 900 gives 600.
  if (cj.rendertime <= 0) cj.rendertime = 20;
  cj.rendertime = std::min(cj.rendertime, 600);
  cj.renderpics = row.Bool("renderpics");
}

void LoadKey(Database& db, TRDataKey& key, std::string_view id) {
  key.loaded = false;
  std::optional<Statement> found = SelectRow(db, "rule_key", id, "中间规则编号无效", "未找到该中间规则", key.errmsg);
  if (!found) return;
  Statement& row = *found;
  key.loaded = true;
  key.errmsg.clear();
  key.id = Clamp32(row.Int("id"));
  key.name = TrimText(row.Text("name"));
  key.key_title = row.Text("key_title");
  key.key_content = row.Text("key_content");
  key.mg_title = row.Text("mg_title");
  key.mg_content = row.Text("mg_content");
  key.Synword = TrimText(row.Text("Synword"));
  key.imgmark = row.Bool("imgmark");
  key.imgmarkfilename = row.Text("imgmarkfilename");
  key.imgwz = Clamp32(row.Int("imgwz"));
  key.imgalpha = Clamp32(row.Int("imgalpha"));
  key.logow = static_cast<float>(row.Real("logow"));
  key.logoh = static_cast<float>(row.Real("logoh"));
}

void LoadPost(Database& db, TRDataPost& post, std::string_view id) {
  post.loaded = false;
  std::optional<Statement> found = SelectRow(db, "rule_post", id, "发布规则编号无效", "未找到该发布规则", post.errmsg);
  if (!found) return;
  Statement& row = *found;
  post.loaded = true;
  post.errmsg.clear();
  post.id = Clamp32(row.Int("id"));
  post.name = TrimText(row.Text("name"));
  post.URLchk = Address(row.Text("URLchk"));
  post.URLpost = Address(row.Text("URLpost"));
  post.URLreply = Address(row.Text("URLreply"));
  post.isreply = row.Bool("isreply");
  // The four limits are taken as a group. Only when all four read cleanly are they used; otherwise
  // all four get the defaults 0, 200, 0 and 5000. The && chain stops at the first failure, so
  // values go into a temporary array first.
  int lengths[4];
  if (ReadLength(row, "Len_t_s", lengths[0]) && ReadLength(row, "Len_t_l", lengths[1]) &&
      ReadLength(row, "Len_c_s", lengths[2]) && ReadLength(row, "len_c_l", lengths[3])) {
    post.Len_t_s = lengths[0];
    post.Len_t_l = lengths[1];
    post.Len_c_s = lengths[2];
    post.len_c_l = lengths[3];
  } else {
    post.Len_t_s = 0;
    post.Len_t_l = 200;
    post.Len_c_s = 0;
    post.len_c_l = 5000;
  }
  post.iscut = row.Bool("iscut");
  post.ptitle = TrimText(row.Text("ptitle"));
  post.pcontent = TrimText(row.Text("pcontent"));
  post.puser = TrimText(row.Text("puser"));
  post.ppsw = TrimText(row.Text("ppsw"));
  post.pfiles = TrimText(row.Text("pfiles"));
  post.psurl = TrimText(row.Text("psurl"));
  // Always the fixed parameter name, never read from a column.
  post.replyno = "replyno";
  post.para1 = TrimText(row.Text("para1"));
  post.userlist = TrimText(row.Text("userlist"));
  post.paralist = TrimText(row.Text("paralist"));
  post.FTP = row.Bool("FTP");
  post.FTPserver = TrimText(row.Text("FTPserver"));
  post.FTPport = Clamp32(row.Int("FTPport", 21));
  post.FTPuser = TrimText(row.Text("FTPuser"));
  post.FTPpsw = TrimText(row.Text("FTPpsw"));
  post.FTPpasv = row.Bool("FTPpasv");
  post.ftpisproxy = Clamp32(row.Int("ftpisproxy"));
  post.ftpproxyURL = TrimText(row.Text("ftpproxyURL"));
  post.ftpproxyport = Clamp32(row.Int("ftpproxyport", 80));
  post.ftpproxyuser = TrimText(row.Text("ftpproxyuser"));
  post.ftpproxypwd = TrimText(row.Text("ftpproxypwd"));
  post.ymupdir = Clamp32(row.Int("ymupdir"));
  post.codepage = Clamp32(row.Int("codepage"));
  post.TransLang = Clamp32(row.Int("TransLang"));
  // Wrapped in commas so that every name sits between two: "a\r\nb" becomes ",a,b,", and an empty
  // column gives ",,".
  post.TransParas = "," + ReplaceAll(row.Text("TransParas"), "\r\n", ",") + ",";
  post.transmod = Clamp32(row.Int("transmod"));
  post.pathfile = TrimText(row.Text("pathfile"));
  post.URLfile = TrimText(row.Text("URLfile"));
  post.isloginpost = row.Bool("isloginpost");
  post.postcookies = row.Text("postcookies");
  post.postokcode = TrimText(row.Text("postokcode"));
  post.postaddurl = row.Text("postaddurl");
  post.isubb = row.Bool("isubb");
  post.iscrlf = row.Bool("iscrlf");
  post.ftpdelay = Clamp32(row.Int("ftpdelay"));
  post.postkind = Clamp32(row.Int("postkind"));
  post.wpurl = TrimText(row.Text("wpurl"));
  post.wpuser = TrimText(row.Text("wpuser"));
  post.wppsw = TrimText(row.Text("wppsw"));
  post.wpstatus = TrimText(row.Text("wpstatus"));
  // An empty status falls back to publish; empty title and content item names fall back to the
  // built-in title and body items.
  if (post.wpstatus.empty()) post.wpstatus = "publish";
  post.wptimeitem = TrimText(row.Text("wptimeitem"));
  post.wpcategories = TrimText(row.Text("wpcategories"));
  post.wpcatitem = TrimText(row.Text("wpcatitem"));
  post.wptags = TrimText(row.Text("wptags"));
  post.wptagitem = TrimText(row.Text("wptagitem"));
  post.wpauthor = TrimText(row.Text("wpauthor"));
  post.wptitleitem = TrimText(row.Text("wptitleitem"));
  if (post.wptitleitem.empty()) post.wptitleitem = kItemTitle;
  post.wpcontentitem = TrimText(row.Text("wpcontentitem"));
  if (post.wpcontentitem.empty()) post.wpcontentitem = kItemBody;
  post.wpexcerptitem = TrimText(row.Text("wpexcerptitem"));
  post.wpslug = row.Bool("wpslug");
  if (post.postkind == kPostKindWordPress) {
    // A WordPress site takes the files into its media library and has no
    // replies: the FTP upload and the reply mode of the form interface stay
    // off whatever the columns hold.
    post.FTP = false;
    post.isreply = false;
  }
}

// --------------------------------------------------------------- validators

int CheckPlan(TRDataPlan& plan) {
  // Checks stop at the first problem: 1 not loaded, 2 no collection rule, 3 no key rule, 4 no
  // posting rule.
  if (!plan.loaded) {
    plan.errmsg = "未找到选中的方案（" + plan.name + "）！";
    return 1;
  }
  if (plan.rulecj == 0) {
    plan.errmsg = "方案（" + plan.name + "）的“采集规则”未设置，请修改！";
    return 2;
  }
  if (plan.rulemg == 0) {
    plan.errmsg = "方案（" + plan.name + "）的“中间规则”未设置，请修改！";
    return 3;
  }
  if (plan.rulepost == 0) {
    plan.errmsg = "方案（" + plan.name + "）的“发布规则”未设置，请修改！";
    return 4;
  }
  return 0;
}

// The first failing check sets code 1 to 4. CheckPageLevels runs in every case, even on an
// unloaded rule, and when it fails it overrides the code with 5 and errmsg with the failing
// level's message.
int CheckCj(TRDataCj& cj) {
  int code = 0;
  if (!cj.loaded) {
    cj.errmsg = "未找到选中的采集规则（" + cj.name + "）！";
    code = 1;
  } else if (cj.Urllist.empty()) {
    cj.errmsg = "采集规则（" + cj.name + "）的“列表网址”未填，请修改！";
    code = 2;
  } else if (cj.RLlisttitle.empty()) {
    cj.errmsg = "采集规则（" + cj.name + "）的“列表分析规则”未填，请修改！";
    code = 3;
  } else if (cj.pagesname.empty()) {
    cj.errmsg = "采集规则（" + cj.name + "）的采集页面未设置，请修改！";
    code = 4;
  }
  if (!CheckPageLevels(cj)) code = 5;
  return code;
}

int CheckKey(TRDataKey& key) {
  if (!key.loaded) {
    key.errmsg = "未找到选中的中间规则（" + key.name + "）！";
    return 1;
  }
  return 0;
}

// Codes: 1 not loaded; 2 missing target (site, user or password for WordPress, posting address for
// forms); 3 no title parameter name; 4 reply mode with no reply address.
int CheckPost(TRDataPost& post) {
  if (!post.loaded) {
    post.errmsg = "未找到选中的发布规则（" + post.name + "）！";
    return 1;
  }
  if (post.postkind == kPostKindWordPress) {
    // A WordPress rule has no form interface: its site, user and password
    // take the place of the addresses and parameter names.
    if (post.wpurl.empty() || post.wpuser.empty() || post.wppsw.empty()) {
      post.errmsg = "发布规则（" + post.name + "）的WordPress网站地址、用户名或应用程序密码未设置，请修改！";
      return 2;
    }
    return 0;
  }
  if (post.URLpost.empty()) {
    post.errmsg = "发布规则（" + post.name + "）的“发布网址”未设置，请修改！";
    return 2;
  }
  if (post.ptitle.empty()) {
    post.errmsg = "发布规则（" + post.name + "）的“标题参数名”未设置，请修改！";
    return 3;
  }
  if (post.isreply && post.URLreply.empty()) {
    post.errmsg = "发布规则（" + post.name + "）的“回复网址”未设置，请修改！";
    return 4;
  }
  return 0;
}

// Classifies level k by whether its pagesitem block lists items and whether it leads to a next
// level. Codes: 0 items and next; 1 items on the last level; 2 next without items before the last
// level; 3 neither; 4 items without next before the last; 5 next without items on the last level;
// 6 k out of range or a blank name.
int CheckPageLevel(TRDataCj& cj, int k) {
  std::vector<std::string> names = SplitLines(cj.pagesname);
  if (k < 1 || static_cast<int>(names.size()) < k || TrimText(names[k - 1]).empty()) {
    cj.errmsg = "检查采集页设置过程出现异常";
    return 6;
  }
  std::string name = TrimText(names[k - 1]);
  bool has_items = !TrimText(pattern::GetBlock(name, cj.pagesitem)).empty();
  std::string rule = TrimText(pattern::GetBlock(name, cj.pagesrule));
  std::string url = TrimText(pattern::GetBlock(name, cj.pagesurl));
  // A next level needs a pagesrule block containing <%fileid%>, and a pagesurl block that is empty
  // or also contains it; both tests ignore case.
  bool has_next = !rule.empty() && pattern::ContainsNoCase(rule, "<%fileid%>") &&
                  (url.empty() || pattern::ContainsNoCase(url, "<%fileid%>"));
  // For a two-line pagesname whose level 1 has items and no rule, has_items is true, has_next
  // false and is_last false, so the code is 4.
  bool is_last = k == static_cast<int>(names.size());
  std::string level = std::to_string(k);
  if (has_items) {
    if (has_next) return 0;
    if (is_last) return 1;
    cj.errmsg = "第" + level + "层采集页无下级页面规则";
    return 4;
  }
  if (!has_next) {
    cj.errmsg = "第" + level + "层采集页无下属数据项无下级页面规则";
    return 3;
  }
  if (is_last) {
    cj.errmsg = "第" + level + "层采集页无下属数据项";
    return 5;
  }
  return 2;
}

// Walks from the last level down and stops at the first code of 3 or more, so errmsg holds the
// deepest failing level's message. An empty pagesname has no levels and passes.
bool CheckPageLevels(TRDataCj& cj) {
  int count = static_cast<int>(SplitLines(cj.pagesname).size());
  for (int k = count; k >= 1; --k)
    if (CheckPageLevel(cj, k) >= 3) return false;
  return true;
}

// --------------------------------------------------------------- data items

std::vector<std::string> DataItemNames(const TRDataCj& cj) {
  // The insides of all pagesitem blocks are joined with CR LF and split again, so names come in
  // the order their blocks appear in pagesitem, not the order of pagesname.
  std::string joined;
  for (const auto& [name, inside] : AllBlocks(cj.pagesitem)) {
    if (!joined.empty()) joined += "\r\n";
    joined += inside;
  }
  std::vector<std::string> names;
  for (const auto& line : SplitLines(TrimText(joined))) {
    std::string name = TrimText(line);
    // A name listed on two pages is one item (taken from the first page).
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  // The title and thumbnail items are appended when absent, so every article has both even if no
  // page lists them.
  if (std::find(names.begin(), names.end(), kItemTitle) == names.end()) names.push_back(kItemTitle);
  if (std::find(names.begin(), names.end(), kItemThumbnail) == names.end())
    names.push_back(kItemThumbnail);
  return names;
}

TRParaItem MakeParaItem(const std::string& name, const TRDataCj& cj, const TRDataPost& post,
                        int* contentlevel) {
  TRParaItem item;
  item.name = name;
  // Title and body start with the posting rule's title and content parameter names; a paralist
  // line below can override them.
  if (name == kItemTitle)
    item.postname = post.ptitle;
  else if (name == kItemBody)
    item.postname = post.pcontent;
  item.rule = pattern::GetBlock(name, cj.userpararule);

  // The item's userparaflag block is a comma list; fewer than four non-empty pieces leave every
  // option at its default. A fifth piece is optional, and a sixth only counts when there are
  // exactly six.
  std::vector<std::string> options = SplitNonEmpty(pattern::GetBlock(name, cj.userparaflag), ',');
  if (options.size() >= 4) {
    item.ismulti = ReadFlag(options[0]);
    item.hasfiles = ReadFlag(options[1]);
    item.isfileurl = ReadFlag(options[2]);
    // tidyname keeps its piece untrimmed, so a single space survives.
    item.tidyname = options[3];
    if (options.size() >= 5) item.issyn = ReadFlag(options[4]);
    if (options.size() == 6) item.extname = options[5];
  }

  std::vector<std::string> pages = SplitLines(cj.pagesname);
  // Finds the first level whose pagesitem block lists this name, ignoring ASCII case; the loop
  // ends once level is set. Blank page names are skipped but still count in the level number.
  for (size_t k = 0; k < pages.size() && item.level == 0; ++k) {
    std::string page = TrimText(pages[k]);
    if (page.empty()) continue;
    for (const auto& line : SplitLines(pattern::GetBlock(page, cj.pagesitem))) {
      if (EqualsNoCase(TrimText(line), name)) {
        item.level = static_cast<int>(k) + 1;
        if (name == kItemBody && contentlevel) *contentlevel = item.level;
        break;
      }
    }
  }

  // Every line "name=param" whose part before the first '=' equals the item name exactly sets
  // postname to the rest; all lines are read, so a later match wins.
  for (const auto& line : SplitLines(post.paralist)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.compare(0, eq, name) == 0) item.postname = line.substr(eq + 1);
  }
  // The items a WordPress rule sends are posted under their own names, so
  // that their files are downloaded as those of every posted item.
  if (post.postkind == kPostKindWordPress && item.postname.empty()) {
    for (const std::string* sent : {&post.wptitleitem, &post.wpcontentitem, &post.wpexcerptitem, &post.wptimeitem,
                                    &post.wpcatitem, &post.wptagitem})
      if (!sent->empty() && *sent == name) item.postname = name;
    // Under WordPress the thumbnail item always gets a postname when none was found.
    if (name == kItemThumbnail) item.postname = name;
  }
  return item;
}

void LoadArticle(Database& db, TRDataFile& file, TRDataPlan& plan, std::string_view id) {
  // Stays false on every early return, with errmsg holding the failing step's message.
  file.loaded = false;
  {
    std::optional<Statement> found = SelectRow(db, "list", id, "未找到该文章", "未找到该文章", file.errmsg);
    if (!found) return;
    Statement& row = *found;
    // A row with a null title counts as not found.
    if (row.IsNull("title")) {
      file.errmsg = "未找到该文章";
      return;
    }
    file.id = Clamp32(row.Int("id"));
    file.planid = Clamp32(row.Int("planid"));
    file.listlink = TrimText(row.Text("listlink"));
    file.title = row.Text("title");
    file.link = TrimText(row.Text("link"));
    file.litpic = TrimText(row.Text("litpic"));
    // A null posttime becomes the current local time.
    file.posttime = row.IsNull("posttime") ? NowText() : row.Text("posttime");
    file.errflag = Clamp32(row.Int("errflag"));
  }
  // Reset before the item loop, so it stays -1 when no page lists the body item.
  file.contentlevel = -1;
  file.DownFolder.clear();
  file.FileList.clear();

  // The plan id comes from the list row, and the plan's rule ids then select each rule's row; each
  // record is validated before the next is loaded.
  LoadPlan(db, plan, std::to_string(file.planid));
  if (CheckPlan(plan) != 0) {
    file.errmsg = plan.errmsg;
    return;
  }
  LoadCj(db, file.cj, std::to_string(plan.rulecj));
  if (CheckCj(file.cj) != 0) {
    file.errmsg = file.cj.errmsg;
    return;
  }
  LoadKey(db, file.key, std::to_string(plan.rulemg));
  if (CheckKey(file.key) != 0) {
    file.errmsg = file.key.errmsg;
    return;
  }
  LoadPost(db, file.post, std::to_string(plan.rulepost));
  if (CheckPost(file.post) != 0) {
    file.errmsg = file.post.errmsg;
    return;
  }

  file.paraitems.clear();
  for (const auto& name : DataItemNames(file.cj))
    file.paraitems.push_back(MakeParaItem(name, file.cj, file.post, &file.contentlevel));

  // Each page vector holds slot 0 plus one slot per pagesname line; pageurl[0] is the list page.
  // Two page levels give three slots.
  size_t pages = SplitLines(file.cj.pagesname).size();
  file.pageurl.assign(pages + 1, std::string());
  file.pagecode.assign(pages + 1, std::string());
  file.pageurl[0] = file.listlink;
  // errmsg is cleared and loaded set only after every step has succeeded.
  file.errmsg.clear();
  file.loaded = true;
}

}  // namespace kestrin::storage
