/*
 * Runs the two local sites the demo collects from and posts to, and builds the rule texts and the
 * plan that point at them. DemoSites::Start draws the article pictures and the watermark logo,
 * then starts one DemoServer as the source site and one as the target. The source serves GBK and
 * UTF-8 list pages, two-level article pages with a second content page, pictures and a download.
 * The target answers the posting interface and tallies what it receives in a mutex-guarded
 * TargetLog. The rule texts carry the servers' ports, so they are valid only after Start.
 * AddDemoPlan writes the logo to disk, then inserts the three rules and a plan in one transaction.
 */
#include "demo/demo_site.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "pattern/base64.h"
#include "pattern/text_codec.h"
#include "publish/image_codecs.h"
#include "demo/demo_server.h"
#include "storage/database.h"
#include "storage/rule_text.h"
#include "storage/plan_store.h"
#include "storage/setup_store.h"
#include "storage/tree_store.h"

namespace kestrin::demo {
namespace {

// Title text for which the target's check answers "1" (already present). Article 2's titles
// contain it.
constexpr const char* kKnownAtTarget = "目标网站已有";

// One article of the source site. `list` 1: on the GBK list page, 2: on the
// UTF-8 one.
struct DemoArticle {
  int id;
  int list;
  // list_title appears on the list page; page_title appears in the article page's title and h1.
  // Only article 3 has two different ones.
  std::string list_title;
  std::string page_title;
};

// Built once as a static. FindArticle and the page builders return references into it that last
// for the life of the program.
const std::vector<DemoArticle>& Articles() {
  static const std::vector<DemoArticle> articles = {
      {1, 1, "Kestrin 演示：本地新闻一则", "Kestrin 演示：本地新闻一则"},
      {2, 1, "Kestrin 演示：目标网站已有的文章", "Kestrin 演示：目标网站已有的文章"},
      // The list title passes; the article page's own title holds the
      // sensitive word.
      {3, 1, "Kestrin 演示：一篇普通的稿件", "Kestrin 演示：一篇夹带广告的稿件"},
      {4, 2, "Kestrin 演示：来自 UTF-8 列表的文章", "Kestrin 演示：来自 UTF-8 列表的文章"},
      {5, 2, "Kestrin 演示：第二篇 UTF-8 文章", "Kestrin 演示：第二篇 UTF-8 文章"},
  };
  return articles;
}

// A picture as PNG bytes; empty when it cannot be made.
std::string PngBytes(const publish::Raster& image) {
  // open_memstream lets EncodePng, which writes to a FILE*, write into memory. data and size are
  // only valid after fclose, so the copy comes after it, and free releases the buffer whether or
  // not encoding succeeded.
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  if (!f) return {};
  std::string error;
  const bool ok = publish::EncodePng(image, f, &error);
  std::fclose(f);
  std::string bytes = ok ? std::string(data, size) : std::string();
  free(data);
  return bytes;
}

// The article picture: a soft colour gradient.
std::string MakePicture(int seed) {
  publish::Raster image;
  image.width = 320;
  image.height = 200;
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.Pixel(x, y);
      // Red rises from 40 to 219 left to right and green from 90 to 209 top to bottom. Blue is 160
      // + (seed*20)%90, e.g. 180 for seed 1 and 170 for seed 5. Each of the five articles gets a
      // different blue, so their pictures differ byte for byte.
      p[0] = static_cast<std::uint8_t>(40 + x * 180 / image.width);
      p[1] = static_cast<std::uint8_t>(90 + y * 120 / image.height);
      p[2] = static_cast<std::uint8_t>(160 + (seed * 20) % 90);
      p[3] = 255;
    }
  return PngBytes(image);
}

// The watermark logo: an orange plate with a white "K".
std::string MakeLogo() {
  publish::Raster logo;
  logo.width = 64;
  logo.height = 32;
  logo.has_alpha = true;
  logo.rgba.resize(static_cast<size_t>(logo.width) * logo.height * 4);
  for (int y = 0; y < logo.height; ++y)
    for (int x = 0; x < logo.width; ++x) {
      std::uint8_t* p = logo.Pixel(x, y);
      // The stem is a 4-pixel bar at x 26–29, rows 6–25. The arm puts pixels at x = 30 + |y-16|
      // ±1, two diagonals that meet the stem at row 16 and form the K. Alpha 230 everywhere leaves
      // the plate slightly translucent.
      const bool stem = x >= 26 && x < 30 && y >= 6 && y < 26;
      const int d = y - 16;
      const bool arm =
          x >= 30 && x < 42 && (std::abs((x - 30) - std::abs(d)) <= 1) && y >= 6 && y < 26;
      const bool white = stem || arm;
      p[0] = white ? 255 : 240;
      p[1] = white ? 255 : 120;
      p[2] = white ? 255 : 20;
      p[3] = 230;
    }
  return PngBytes(logo);
}

// Links each article of `list` as /news/ID.htm with its list title. The charset only goes into the
// meta tag; the caller converts the bytes.
std::string ListPage(int list, const std::string& charset) {
  std::string html =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset +
      "\"><title>演示站新闻列表</title></head><body><ul>\n";
  for (const auto& a : Articles())
    if (a.list == list)
      html +=
          "<li><a href=\"/news/" + std::to_string(a.id) + ".htm\">" + a.list_title + "</a></li>\n";
  if (list == 1) {
    // No collection keyword in its title: left out by the list step.
    html += "<li><a href=\"/news/9.htm\">今日天气晴</a></li>\n";
  } else {
    // Already on the other list: the duplicate test leaves it out.
    html += "<li><a href=\"/news/1.htm\">" + Articles()[0].list_title + "</a></li>\n";
  }
  return html + "</ul></body></html>\n";
}

// Matches the decimal id text exactly, so "03" or "" finds nothing and gives null.
const DemoArticle* FindArticle(const std::string& digits) {
  for (const auto& a : Articles())
    if (std::to_string(a.id) == digits) return &a;
  return nullptr;
}

DemoReply Html(std::string body) {
  DemoReply r;
  r.body = std::move(body);
  return r;
}

DemoReply NotFound() {
  DemoReply r;
  r.status = 404;
  r.body = "<html><body>404</body></html>";
  return r;
}

// The source site: two list pages, article pages on two levels, a second
// content page, pictures and a dynamic download.
DemoReply SourceSite(const DemoRequest& req, const std::map<int, std::string>& pictures,
                     std::atomic<int>& list_pages) {
  // Both list pages add to the same counter, read by ListPagesServed.
  if (req.path == "/list-gbk.htm" || req.path == "/list-utf8.htm") ++list_pages;
  if (req.path == "/list-gbk.htm") {
    // The page is built in UTF-8, then sent as GBK bytes and declared gb2312 both in its meta tag
    // and in Content-Type.
    DemoReply r = Html(pattern::Utf8ToGbk(ListPage(1, "gb2312")));
    r.content_type = "text/html; charset=gb2312";
    return r;
  }
  if (req.path == "/list-utf8.htm") return Html(ListPage(2, "utf-8"));
  if (req.path.starts_with("/img/") && req.path.ends_with(".png")) {
    // atoi reads the digits after "/img/": "/img/3.png" gives 3. Text that starts without a digit
    // gives 0, which has no picture and gets a 404.
    auto it = pictures.find(std::atoi(req.path.c_str() + 5));
    if (it == pictures.end()) return NotFound();
    DemoReply r;
    r.content_type = "image/png";
    r.body = it->second;
    return r;
  }
  if (req.path == "/down.php") {
    // Only a query starting with "id=" counts: "id=3" gives "3". An unknown or missing id gets a
    // 404.
    const std::string id = req.query.starts_with("id=") ? req.query.substr(3) : "";
    if (!FindArticle(id)) return NotFound();
    DemoReply r;
    r.content_type = "text/plain; charset=utf-8";
    r.headers["Content-Disposition"] = "attachment; filename=\"demo-" + id + ".txt\"";
    r.body = "Kestrin 演示附件，第 " + id + " 篇文章。\n";
    return r;
  }
  if (!req.path.starts_with("/news/") || !req.path.ends_with(".htm")) return NotFound();
  // Drops "/news/" (6 characters) and ".htm" (4). The part before the first '-' is the id, e.g.
  // "3-full-2" gives "3".
  std::string name = req.path.substr(6, req.path.size() - 10);  // "3", "3-full", "3-full-2"
  const std::string digits = name.substr(0, name.find('-'));
  const DemoArticle* a = FindArticle(digits);
  if (!a) return NotFound();
  const std::string head =
      "<html><head><meta charset=\"utf-8\"><title>" + a->page_title + "</title></head><body>\n";
  // A name that is just the id is level 1. The three accepted suffixes pick the page; any other
  // suffix ends in 404.
  if (name == digits) {
    // Level 1: the article page with the title and the way to the full text.
    return Html(head + "<h1>" + a->page_title +
                "</h1>\n<div class=\"info\">来源：Kestrin 演示站</div>\n" +
                "<p class=\"more\"><a href=\"/news/" + digits +
                "-full.htm\">阅读全文</a></p>\n</body></html>\n");
  }
  if (name == digits + "-full") {
    // Level 2: the text, with a picture, a download and a second page.
    return Html(
        head +
        "<div class=\"part\"><p>第一部分：Kestrin 快速地把文章从来源网站带到目标网站。</p>\n" +
        "<p><img src=\"/img/" + digits + ".png\" alt=\"演示图片\"></p>\n" +
        "<p><a href=\"/down.php?id=" + digits + "\">下载附件</a></p></div>\n" +
        "<div class=\"pages\">第 1 页 <a href=\"/news/" + digits +
        "-full-2.htm\">第 2 页</a></div>\n" + "</body></html>\n");
  }
  if (name == digits + "-full-2") {
    return Html(
        head +
        "<div "
        "class=\"part\"><p>第二部分：这段文字来自内容分页的第二页，快速地接在后面。</p></div>\n" +
        "<div class=\"pages\">第 2 页</div>\n</body></html>\n");
  }
  return NotFound();
}

// What the target site received.
struct TargetLog {
  // One mutex guards every counter. TargetSite holds it for each whole request and Counts for its
  // snapshot, because the target's thread writes while the caller reads.
  std::mutex mutex;
  int checks = 0, posts = 0, replies = 0;
  int with_local_files = 0;  // posts whose picture points at the target's uploads/
  int with_synonyms = 0;     // posts whose text went through the synonym list
};

// Matches the text either as sent or after reading the raw bytes as GBK, so posts in either
// encoding are recognised.
bool Contains(const std::string& raw, const std::string& utf8) {
  return raw.find(utf8) != std::string::npos ||
         pattern::GbkToUtf8(raw).find(utf8) != std::string::npos;
}

// The target site: the check, post and reply answers of the posting interface.
DemoReply TargetSite(const DemoRequest& req, TargetLog& log) {
  std::lock_guard lock(log.mutex);
  if (req.path == "/check.php") {
    ++log.checks;
    // URLchk sends the title in the query, so the decoded whole query is searched too. "title=X"
    // decodes to "title=X", which still contains the marker.
    const std::string title = FormValue(req.body, "title") + FormDecode(req.query);
    return Html(Contains(title, kKnownAtTarget) ? "1" : "0");
  }
  if (req.path == "/post.php") {
    // A post without a title or content is answered with an error text and status 200, and no
    // counter changes.
    if (FormValue(req.body, "title").empty() || FormValue(req.body, "content").empty())
      return Html("标题或内容为空");
    ++log.posts;
    const std::string content = FormValue(req.body, "content");
    // Counts as having local files when the content links the target's /uploads/ and no source
    // /img/ address remains.
    if (content.find("/uploads/") != std::string::npos &&
        content.find("/img/") == std::string::npos)
      ++log.with_local_files;
    // Counted when the replacement word of the rule's first synonym pair is present and the
    // original word is not.
    if (Contains(content, "迅速") && !Contains(content, "快速")) ++log.with_synonyms;
    // tid is the running count of accepted posts, e.g. the third post gets "[reply]tid=3[/reply]".
    return Html("[reply]tid=" + std::to_string(log.posts) + "[/reply]");
  }
  if (req.path == "/reply.php") {
    ++log.replies;
    return Html("[ok]");
  }
  return NotFound();
}

// ---- rule texts

using Columns = std::vector<std::pair<std::string, std::string>>;

// The header's name comes from the last "name" column, or is empty if there is none. Each column
// then becomes a [column]…[/column] block holding its value, converted to GBK and Base64-encoded
// in lines, with CRLF line ends throughout.
std::string RuleText(storage::RuleKind kind, const Columns& columns) {
  const std::string word = storage::RuleKindWord(kind);
  std::string name;
  for (const auto& [column, value] : columns)
    if (column == "name") name = value;
  std::string text = "# KS" + word + "规则文本\r\n# " + word + "规则名称：" + name +
                     "\r\n# 版本号：2.2.4\r\n# 生成时间：\r\n#\r\n";
  for (const auto& [column, value] : columns) {
    std::string body = pattern::Base64EncodeLines(pattern::Utf8ToGbk(value));
    // Makes sure the closing tag starts on a line of its own.
    if (!body.ends_with("\r\n")) body += "\r\n";
    text += "[" + column + "]\r\n" + body + "[/" + column + "]\r\n";
  }
  return text;
}

// Urllist holds both list pages separated by CRLF. Urlfile is the source's base address followed
// by <%fileid%>, so a link such as "/news/1.htm" becomes a full address.
Columns CollectionRule(const DemoServer& source) {
  return {
      {"name", "演示来源站"},
      {"Urllist", source.Url("/list-gbk.htm") + "\r\n" + source.Url("/list-utf8.htm")},
      {"RLlisttitle", "<li><a href=\"<%fileid%>\"><%title%></a></li>"},
      {"Urlfile", source.Url("") + "<%fileid%>"},
      {"urlattr", "src\r\nhref"},
      {"sort", "1"},
      {"getall", "True"},
      {"len_t", "0"},
      {"lentl", "200"},
      {"charset", "0"},
      {"isurlencode", "False"},
      {"subpageflag", "1"},
      {"RLpage", "<div class=\"pages\"><%content%></div>"},
      {"RLpageurl", "<a href=\"<%fileid%>\">"},
      {"pagesname", "文章页\r\n正文页"},
      {"pagesitem", "<@文章页@>标题\r\n来源<@/文章页@>\r\n<@正文页@>正文<@/正文页@>"},
      {"pagesrule",
       "<@文章页@><p class=\"more\"><a href=\"<%fileid%>\"><@/文章页@>\r\n<@正文页@><@/正文页@>"},
      {"userparaname", "标题\r\n来源\r\n正文"},
      {"userpararule",
       "<@标题@><h1><%content%></h1><@/标题@>\r\n<@来源@>来源：<%content%></div><@/来源@>\r\n"
       "<@正文@><div class=\"part\"><%content%></div><@/正文@>"},
      // Options: several matches, holds files, not an address list, no tidy
      // group, synonyms on.
      {"userparaflag",
       "<@标题@>0,0,0, ,0,<@/标题@>\r\n<@来源@>0,0,0, ,0,<@/来源@>\r\n<@正文@>-1,-1,0, "
       ",-1,<@/正文@>"},
      {"down", "True"},
      {"filetype", "png\r\njpg\r\ngif"},
      {"filedownurl", "down.php?id="},
      {"filedownsign", "src\r\nhref"},
  };
}

// Every article's list title contains the key_title "Kestrin"; the extra weather link on the GBK
// list does not. logo_path is the file AddDemoPlan writes the logo to.
Columns MiddleRule(const std::string& logo_path) {
  return {
      {"name", "演示处理"},
      {"key_title", "Kestrin"},
      {"mg_title", kDemoSensitiveWord},
      {"Synword", "快速=迅速\r\n带到=送到"},
      {"imgmark", "True"},
      {"imgmarkfilename", logo_path},
      {"imgwz", "9"},
      {"imgalpha", "200"},
      {"logow", "1.5"},
      {"logoh", "1.5"},
  };
}

// URLchk puts <%title%> in the query, which is where TargetSite's check also looks for the title.
Columns PublishRule(const DemoServer& target) {
  return {
      {"name", "演示目标站"},
      {"URLchk", target.Url("/check.php?title=<%title%>")},
      {"URLpost", target.Url("/post.php?act=add")},
      {"isreply", "True"},
      {"URLreply", target.Url("/reply.php")},
      {"URLfile", target.Url("/uploads/")},
      {"ymupdir", "0"},
      {"Len_t_s", "0"},
      {"Len_t_l", "200"},
      {"Len_c_s", "0"},
      {"len_c_l", "100000"},
      {"ptitle", "title"},
      {"pcontent", "content"},
      {"psurl", "from"},
      {"pfiles", "files"},
      {"paralist", "来源=source"},
      {"para1", "fid=2"},
  };
}

}  // namespace

// The servers' handlers hold pointers into pictures, list_pages and target_log. Members are
// destroyed in reverse order, so the two servers, declared last, stop their threads before that
// data goes away.
struct DemoSites::Impl {
  std::map<int, std::string> pictures;
  std::atomic<int> list_pages{0};
  std::string logo;
  TargetLog target_log;
  std::unique_ptr<DemoServer> source, target;
};

DemoSites::DemoSites() : impl_(std::make_unique<Impl>()) {}
DemoSites::~DemoSites() = default;

bool DemoSites::Start(std::string* error) {
  Impl& d = *impl_;
  // Pictures are keyed by article id. Only the logo and picture 1 are checked for emptiness.
  for (const auto& a : Articles()) d.pictures[a.id] = MakePicture(a.id);
  d.logo = MakeLogo();
  if (d.logo.empty() || d.pictures[1].empty()) {
    if (error) *error = "无法生成演示图片";
    return false;
  }
  d.source = std::make_unique<DemoServer>(
      [pictures = &d.pictures, list_pages = &d.list_pages](const DemoRequest& r) {
        return SourceSite(r, *pictures, *list_pages);
      });
  d.target = std::make_unique<DemoServer>(
      [log = &d.target_log](const DemoRequest& r) { return TargetSite(r, *log); });
  // The source starts first, and the target is not started if the source fails. error receives the
  // message of whichever one failed.
  return d.source->Start(error) && d.target->Start(error);
}

// Only valid after Start has created the servers.
std::string DemoSites::SourceUrl() const {
  return impl_->source->Url("/");
}
std::string DemoSites::TargetUrl() const {
  return impl_->target->Url("/");
}
const std::string& DemoSites::logo() const {
  return impl_->logo;
}

// True when the bytes equal one of the generated pictures exactly, i.e. they came through
// unchanged.
bool DemoSites::IsOriginalPicture(const std::string& bytes) const {
  for (const auto& [id, picture] : impl_->pictures)
    if (bytes == picture) return true;
  return false;
}

DemoTargetCounts DemoSites::Counts() const {
  TargetLog& log = impl_->target_log;
  std::lock_guard lock(log.mutex);
  return {log.checks, log.posts, log.replies, log.with_local_files, log.with_synonyms};
}

int DemoSites::ListPagesServed() const { return impl_->list_pages.load(); }

std::string DemoSites::CollectionRuleText() const {
  return RuleText(storage::RuleKind::kCj, CollectionRule(*impl_->source));
}
std::string DemoSites::MiddleRuleText(const std::string& logo_path) const {
  return RuleText(storage::RuleKind::kKey, MiddleRule(logo_path));
}
std::string DemoSites::PublishRuleText() const {
  return RuleText(storage::RuleKind::kPost, PublishRule(*impl_->target));
}

// Tries kDemoPlanName, then kDemoPlanName2, kDemoPlanName3, and so on; the suffix 1 is never used.
// If the base name and base+"2" are both taken, the result is base+"3".
std::string DemoPlanName(const std::vector<std::string>& taken) {
  auto free = [&](const std::string& name) { return std::find(taken.begin(), taken.end(), name) == taken.end(); };
  std::string name = kDemoPlanName;
  for (int n = 2; !free(name); ++n) name = kDemoPlanName + std::to_string(n);
  return name;
}

// The logo file is written first, since the middle rule names its path. All inserts then share one
// write transaction, which is committed only when every step has succeeded. Returns the new plan
// id, or 0 with `message` set.
int64_t AddDemoPlan(storage::Database& db, const DemoSites& sites, const std::string& logo_path,
                    std::string* message, const std::string& download_folder) {
  {
    std::ofstream f(logo_path, std::ios::binary | std::ios::trunc);
    f << sites.logo();
    // The inner scope closes the file before the rules refer to it. If the file could not be
    // opened, the flush fails too.
    if (!f.flush()) {
      if (message) *message = "无法写入水印图片 " + logo_path;
      return 0;
    }
  }
  std::string why;
  storage::Transaction tx(db, true);
  // The group named 演示 of a kind, made when there is none.
  auto group = [&](std::string_view kind) -> int64_t {
    // Uses the first existing group of that kind with the demo name, or else creates one. A result
    // of 0 means failure, with `why` set by CreateGroup.
    const std::vector<int64_t> named = storage::GroupsNamed(db, kind, kDemoGroup);
    return named.empty() ? storage::CreateGroup(db, kind, kDemoGroup, &why) : named.front();
  };
  struct Rule {
    storage::RuleKind kind;
    const char* word;
    std::string text;
    int64_t id = 0;
  };
  Rule rules[] = {{storage::RuleKind::kCj, "cj", sites.CollectionRuleText()},
                  {storage::RuleKind::kKey, "key", sites.MiddleRuleText(logo_path)},
                  {storage::RuleKind::kPost, "post", sites.PublishRuleText()}};
  // ok starts false when the transaction did not begin, so nothing is inserted. Each rule goes
  // through group, parse and insert, and the first failure stops the loop.
  bool ok = tx.active();
  for (Rule& rule : rules) {
    if (!ok) break;
    const int64_t g_id = group(rule.word);
    storage::ParsedRuleText parsed =
        g_id ? storage::ParseRuleText(db, rule.kind, rule.text) : storage::ParsedRuleText{};
    if (g_id && !parsed.ok) why = parsed.message;
    rule.id = g_id && parsed.ok ? storage::InsertParsedRule(db, rule.kind, g_id, parsed, &why) : 0;
    ok = rule.id != 0;
  }
  int64_t plan = 0;
  if (ok) {
    storage::NewPlan p;
    std::vector<std::string> taken;
    for (const storage::PlanSummary& other : storage::ListPlans(db)) taken.push_back(other.name);
    p.name = DemoPlanName(taken);
    // rules[0..2] are cj, key and post in the array's order, matching rulecj, rulemg and rulepost.
    p.g_id = group("plan");
    p.rulecj = rules[0].id;
    p.rulemg = rules[1].id;
    p.rulepost = rules[2].id;
    p.plandelay = 0;
    plan = p.g_id ? storage::InsertPlan(db, p, &why) : 0;
  }
  // The folder is named by the id, which the insert made.
  storage::PlanRow row;
  // With an empty download_folder the plan keeps whatever filepath InsertPlan gave it. Otherwise
  // plan 7 under "/dl" gets "/dl/7".
  if (plan && !download_folder.empty()) {
    if (storage::ReadPlanRow(db, plan, row)) {
      row.filepath = download_folder + "/" + std::to_string(plan);
      if (!storage::WritePlanRow(db, row)) plan = 0;
    } else {
      plan = 0;
    }
  }
  // A failed commit reports the database's own error.
  if (plan && !tx.Commit()) {
    why = db.error();
    plan = 0;
  }
  // Prefers the specific reason in `why` and falls back to the database error.
  if (!plan && message) *message = "无法加入演示方案：" + (why.empty() ? db.error() : why);
  return plan;
}

}  // namespace kestrin::demo
