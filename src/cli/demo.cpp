#include "cli/demo.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cli/cli.h"
#include "cli/demo_server.h"
#include "cli/exit_codes.h"
#include "pattern/base64.h"
#include "pattern/text_codec.h"
#include "publish/image_codecs.h"
#include "run/data_folder.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/rule_text.h"

namespace kestrin::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlanName = "演示方案";
constexpr const char* kSensitiveWord = "广告";
constexpr const char* kKnownAtTarget = "目标网站已有";

// One article of the source site. `list` 1: on the GBK list page, 2: on the
// UTF-8 one.
struct DemoArticle {
  int id;
  int list;
  std::string list_title;
  std::string page_title;
};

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
      const bool stem = x >= 26 && x < 30 && y >= 6 && y < 26;
      const int d = y - 16;
      const bool arm = x >= 30 && x < 42 && (std::abs((x - 30) - std::abs(d)) <= 1) && y >= 6 && y < 26;
      const bool white = stem || arm;
      p[0] = white ? 255 : 240;
      p[1] = white ? 255 : 120;
      p[2] = white ? 255 : 20;
      p[3] = 230;
    }
  return PngBytes(logo);
}

std::string ListPage(int list, const std::string& charset) {
  std::string html = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset +
                     "\"><title>演示站新闻列表</title></head><body><ul>\n";
  for (const auto& a : Articles())
    if (a.list == list)
      html += "<li><a href=\"/news/" + std::to_string(a.id) + ".htm\">" + a.list_title + "</a></li>\n";
  if (list == 1) {
    // No collection keyword in its title: left out by the list step.
    html += "<li><a href=\"/news/9.htm\">今日天气晴</a></li>\n";
  } else {
    // Already on the other list: the duplicate test leaves it out.
    html += "<li><a href=\"/news/1.htm\">" + Articles()[0].list_title + "</a></li>\n";
  }
  return html + "</ul></body></html>\n";
}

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
DemoReply SourceSite(const DemoRequest& req, const std::map<int, std::string>& pictures) {
  if (req.path == "/list-gbk.htm") {
    DemoReply r = Html(pattern::Utf8ToGbk(ListPage(1, "gb2312")));
    r.content_type = "text/html; charset=gb2312";
    return r;
  }
  if (req.path == "/list-utf8.htm") return Html(ListPage(2, "utf-8"));
  if (req.path.starts_with("/img/") && req.path.ends_with(".png")) {
    auto it = pictures.find(std::atoi(req.path.c_str() + 5));
    if (it == pictures.end()) return NotFound();
    DemoReply r;
    r.content_type = "image/png";
    r.body = it->second;
    return r;
  }
  if (req.path == "/down.php") {
    const std::string id = req.query.starts_with("id=") ? req.query.substr(3) : "";
    if (!FindArticle(id)) return NotFound();
    DemoReply r;
    r.content_type = "text/plain; charset=utf-8";
    r.headers["Content-Disposition"] = "attachment; filename=\"demo-" + id + ".txt\"";
    r.body = "Kestrin 演示附件，第 " + id + " 篇文章。\n";
    return r;
  }
  if (!req.path.starts_with("/news/") || !req.path.ends_with(".htm")) return NotFound();
  std::string name = req.path.substr(6, req.path.size() - 10);  // "3", "3-full", "3-full-2"
  const std::string digits = name.substr(0, name.find('-'));
  const DemoArticle* a = FindArticle(digits);
  if (!a) return NotFound();
  const std::string head = "<html><head><meta charset=\"utf-8\"><title>" + a->page_title + "</title></head><body>\n";
  if (name == digits) {
    // Level 1: the article page with the title and the way to the full text.
    return Html(head + "<h1>" + a->page_title + "</h1>\n<div class=\"info\">来源：Kestrin 演示站</div>\n" +
                "<p class=\"more\"><a href=\"/news/" + digits + "-full.htm\">阅读全文</a></p>\n</body></html>\n");
  }
  if (name == digits + "-full") {
    // Level 2: the text, with a picture, a download and a second page.
    return Html(head + "<div class=\"part\"><p>第一部分：Kestrin 快速地把文章从来源网站带到目标网站。</p>\n" +
                "<p><img src=\"/img/" + digits + ".png\" alt=\"演示图片\"></p>\n" +
                "<p><a href=\"/down.php?id=" + digits + "\">下载附件</a></p></div>\n" +
                "<div class=\"pages\">第 1 页 <a href=\"/news/" + digits + "-full-2.htm\">第 2 页</a></div>\n" +
                "</body></html>\n");
  }
  if (name == digits + "-full-2") {
    return Html(head + "<div class=\"part\"><p>第二部分：这段文字来自内容分页的第二页，快速地接在后面。</p></div>\n" +
                "<div class=\"pages\">第 2 页</div>\n</body></html>\n");
  }
  return NotFound();
}

// What the target site received.
struct TargetLog {
  std::mutex mutex;
  int checks = 0, posts = 0, replies = 0;
  int with_local_files = 0;  // posts whose picture points at the target's uploads/
  int with_synonyms = 0;     // posts whose text went through the synonym list
};

bool Contains(const std::string& raw, const std::string& utf8) {
  return raw.find(utf8) != std::string::npos || pattern::GbkToUtf8(raw).find(utf8) != std::string::npos;
}

// The target site: the check, post and reply answers of the posting interface.
DemoReply TargetSite(const DemoRequest& req, TargetLog& log) {
  std::lock_guard lock(log.mutex);
  if (req.path == "/check.php") {
    ++log.checks;
    const std::string title = FormValue(req.body, "title") + FormDecode(req.query);
    return Html(Contains(title, kKnownAtTarget) ? "1" : "0");
  }
  if (req.path == "/post.php") {
    if (FormValue(req.body, "title").empty() || FormValue(req.body, "content").empty())
      return Html("标题或内容为空");
    ++log.posts;
    const std::string content = FormValue(req.body, "content");
    if (content.find("/uploads/") != std::string::npos && content.find("/img/") == std::string::npos)
      ++log.with_local_files;
    if (Contains(content, "迅速") && !Contains(content, "快速")) ++log.with_synonyms;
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

std::string RuleText(storage::RuleKind kind, const Columns& columns) {
  const std::string word = storage::RuleKindWord(kind);
  std::string name;
  for (const auto& [column, value] : columns)
    if (column == "name") name = value;
  std::string text = "# KS" + word + "规则文本\r\n# " + word + "规则名称：" + name +
                     "\r\n# 版本号：2.2.4\r\n# 生成时间：\r\n#\r\n";
  for (const auto& [column, value] : columns) {
    std::string body = pattern::Base64EncodeLines(pattern::Utf8ToGbk(value));
    if (!body.ends_with("\r\n")) body += "\r\n";
    text += "[" + column + "]\r\n" + body + "[/" + column + "]\r\n";
  }
  return text;
}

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
      {"pagesrule", "<@文章页@><p class=\"more\"><a href=\"<%fileid%>\"><@/文章页@>\r\n<@正文页@><@/正文页@>"},
      {"userparaname", "标题\r\n来源\r\n正文"},
      {"userpararule",
       "<@标题@><h1><%content%></h1><@/标题@>\r\n<@来源@>来源：<%content%></div><@/来源@>\r\n"
       "<@正文@><div class=\"part\"><%content%></div><@/正文@>"},
      // Options: several matches, holds files, not an address list, no tidy
      // group, synonyms on.
      {"userparaflag", "<@标题@>0,0,0, ,0,<@/标题@>\r\n<@来源@>0,0,0, ,0,<@/来源@>\r\n<@正文@>-1,-1,0, ,-1,<@/正文@>"},
      {"down", "True"},
      {"filetype", "png\r\njpg\r\ngif"},
      {"filedownurl", "down.php?id="},
      {"filedownsign", "src\r\nhref"},
  };
}

Columns MiddleRule(const std::string& logo_path) {
  return {
      {"name", "演示处理"},
      {"key_title", "Kestrin"},
      {"mg_title", kSensitiveWord},
      {"Synword", "快速=迅速\r\n带到=送到"},
      {"imgmark", "True"},
      {"imgmarkfilename", logo_path},
      {"imgwz", "9"},
      {"imgalpha", "200"},
      {"logow", "1.5"},
      {"logoh", "1.5"},
  };
}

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

// Runs one command of this program on the demo folder; its output is shown
// only when it fails.
bool Step(const std::string& dir, std::vector<std::string> args, std::ostream& err) {
  args.insert(args.begin(), {"--data-dir", dir});
  std::ostringstream out, fail;
  if (RunCli(args, out, fail) == kExitOk) return true;
  err << "错误：演示准备失败（" << args[2] << " " << (args.size() > 3 ? args[3] : "") << "）\n"
      << out.str() << fail.str();
  return false;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return static_cast<bool>(f.flush());
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int DemoCommand(const std::string& data_dir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  if (!args.empty()) {
    err << "demo 不接受参数: " << args[0] << "\n";
    return kExitUsage;
  }
  std::string dir = data_dir;
  std::error_code ec;
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path(ec) / "kestrin-demo-XXXXXX").string();
    if (ec || !mkdtemp(pattern.data())) {
      err << "错误：无法创建演示数据文件夹 " << pattern << "\n";
      return kExitDatabase;
    }
    dir = pattern;
  } else if (fs::exists(fs::path(dir) / "KS.db", ec)) {
    err << "错误：" << dir << " 中已有 KS.db；演示只使用新的空文件夹（不给 --data-dir 时自动新建）\n";
    return kExitUsage;
  }
  // Readable by the user only, as every data folder.
  std::string folder_error;
  if (!run::EnsurePrivateFolder(dir, &folder_error)) {
    err << "错误：" << folder_error << "\n";
    return kExitDatabase;
  }

  // The pictures of the source site and the logo.
  std::map<int, std::string> pictures;
  for (const auto& a : Articles()) pictures[a.id] = MakePicture(a.id);
  const std::string logo = MakeLogo();
  const std::string logo_path = (fs::path(dir) / "demo-logo.png").string();
  if (logo.empty() || pictures[1].empty() || !WriteFile(logo_path, logo)) {
    err << "错误：无法生成水印图片 " << logo_path << "\n";
    return kExitDatabase;
  }

  TargetLog target_log;
  DemoServer source([&pictures](const DemoRequest& r) { return SourceSite(r, pictures); });
  DemoServer target([&target_log](const DemoRequest& r) { return TargetSite(r, target_log); });
  std::string error;
  if (!source.Start(&error) || !target.Start(&error)) {
    err << "错误：无法在 127.0.0.1 上启动演示网站：" << error << "\n";
    return kExitStepFailed;
  }
  out << "Kestrin 演示：本机运行，不访问网络\n"
      << "  来源网站: " << source.Url("/") << "（GBK 与 UTF-8 两个列表页，两级采集页，内容分页，图片，动态下载）\n"
      << "  目标网站: " << target.Url("/") << "（检查、发布和回复接口）\n"
      << "  FTP 上传: 未启用（演示不带 FTP 服务器，文件只保存在本地 upload 文件夹）\n"
      << "  数据文件夹: " << dir << "\n\n";

  // The three rules as rule texts, imported and tied into a plan.
  const fs::path rules = fs::path(dir) / "demo-rules";
  fs::create_directories(rules, ec);
  struct RuleFile {
    storage::RuleKind kind;
    const char* file;
    const char* group;
    Columns columns;
  };
  const RuleFile files[] = {
      {storage::RuleKind::kCj, "cj.txt", "演示", CollectionRule(source)},
      {storage::RuleKind::kKey, "key.txt", "演示", MiddleRule(logo_path)},
      {storage::RuleKind::kPost, "post.txt", "演示", PublishRule(target)},
  };
  for (const auto& f : files) {
    std::string bytes, message;
    const std::string path = (rules / f.file).string();
    if (!storage::RuleTextFileBytes(RuleText(f.kind, f.columns), &bytes, &message) || !WriteFile(path, bytes)) {
      err << "错误：无法写入规则文本 " << path << " " << message << "\n";
      return kExitDatabase;
    }
    if (!Step(dir, {"rule", "import", storage::RuleKindString(f.kind), f.group, path}, err)) return kExitStepFailed;
  }
  if (!Step(dir, {"plan", "add", kPlanName, "--group", "演示", "--cj", "1", "--mg", "1", "--post", "1", "--delay", "0"},
            err))
    return kExitStepFailed;
  out << "已导入采集规则、中间规则（关键词 Kestrin，敏感词“" << kSensitiveWord
      << "”，同义词 2 条，水印标志）和发布规则，并建立方案“" << kPlanName << "”\n\n";

  // The plan, run to the end by the same code as `run --drain`. A drain
  // reads one list page per plan: one pass for each of the two list pages.
  int rc = kExitOk;
  for (int pass = 1; pass <= 2 && rc == kExitOk; ++pass) {
    out << "---- 第 " << pass << " 轮: run --drain --plan " << kPlanName << " ----\n";
    rc = RunCli({"--data-dir", dir, "run", "--drain", "--plan", kPlanName}, out, err);
  }

  // What became of the articles.
  int queued = 0, published = 0, duplicates = 0, sensitive = 0, failed = 0;
  {
    storage::Database db;
    if (!db.Open((fs::path(dir) / "KS.db").string(), storage::Database::Mode::kReadOnly)) {
      err << "错误：无法打开 " << dir << "/KS.db\n";
      return kExitDatabase;
    }
    for (const auto& row : storage::ListQueue(db, std::nullopt, false)) {
      ++queued;
      if (row.postflag)
        ++published;
      else if (row.chkflag)
        ++sensitive;
      else if (row.errflag == 1)
        ++duplicates;
      else if (row.errflag != 0)
        ++failed;
    }
  }
  int downloaded = 0, watermarked = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dir) / "upload", ec)) {
    if (!e.is_regular_file()) continue;
    ++downloaded;
    if (e.path().extension() != ".png") continue;
    const std::string bytes = ReadFile(e.path().string());
    bool original = false;
    for (const auto& [id, picture] : pictures) original = original || bytes == picture;
    if (!original) ++watermarked;
  }
  int checks, posts, replies, with_files, with_synonyms;
  {
    std::lock_guard lock(target_log.mutex);
    with_files = target_log.with_local_files;
    with_synonyms = target_log.with_synonyms;
    checks = target_log.checks;
    posts = target_log.posts;
    replies = target_log.replies;
  }
  out << "\n演示结果:\n"
      << "  入队链接: " << queued << "\n"
      << "  已发布文章: " << published << "\n"
      << "  跳过（目标网站已有）: " << duplicates << "\n"
      << "  跳过（含敏感词）: " << sensitive << "\n";
  if (failed) out << "  出错: " << failed << "\n";
  out << "  下载文件: " << downloaded << "（其中加水印的图片 " << watermarked << " 张）\n"
      << "  目标网站收到: 检查 " << checks << " 次，发布 " << posts << " 次，回复 " << replies << " 次\n"
      << "  发布的正文: " << with_files << " 篇的图片地址已换成目标网站的地址，" << with_synonyms
      << " 篇做了同义词替换\n"
      << "  数据文件夹: " << dir << "\n"
      << "  查看文章队列: kestrin-cli --data-dir " << dir << " queue\n";
  if (rc != kExitOk) return rc;
  return published > 0 ? kExitOk : kExitStepFailed;
}

}  // namespace kestrin::cli
