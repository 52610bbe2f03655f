#include "publish/wordpress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <tuple>
#include <sstream>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/translate_json.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "publish/post.h"
#include "publish/wordpress_api.h"
#include "run/log_sink.h"
#include "run/post_progress.h"
#include "run/run_state.h"
#include "storage/errflag.h"

namespace kestrin::publish {

using run::Colour;
using run::Pane;

namespace {

// Every status a post can have on the site: a draft or a post in the trash
// is as much a duplicate as a published one.
constexpr const char* kEveryStatus = "publish,future,draft,pending,private,trash";
constexpr int kMostSearchPages = 100;

void Red(PostContext& ctx, const std::string& text) { ctx.log.Write(Pane::kWork, text, Colour::kRed); }
void Green(PostContext& ctx, const std::string& text) { ctx.log.Write(Pane::kWork, text, Colour::kGreen); }

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string t(pattern::TrimBlanks(line));
    if (!t.empty() && t.back() == '\r') t.pop_back();
    t = std::string(pattern::TrimBlanks(t));
    if (!t.empty()) out.push_back(std::move(t));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// A value of the article by data item name: the title item is the article's
// title as the check left it (translated, cut).
std::string ItemValue(const storage::TRDataFile& file, std::string_view name) {
  if (name.empty()) return {};
  if (name == storage::kItemTitle) return file.title;
  for (const auto& item : file.paraitems)
    if (item.name == name) return item.value;
  return {};
}

std::string PostTitle(const storage::TRDataFile& file) {
  return std::string(pattern::TrimBlanks(pattern::RemoveSeparators(ItemValue(file, file.post.wptitleitem))));
}

// Character references of a title as the site may store them.
std::string DecodeReferences(std::string_view text) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"},
      {"hellip", "\xE2\x80\xA6"}, {"ndash", "\xE2\x80\x93"}, {"mdash", "\xE2\x80\x94"},
      {"lsquo", "\xE2\x80\x98"}, {"rsquo", "\xE2\x80\x99"}, {"ldquo", "\xE2\x80\x9C"}, {"rdquo", "\xE2\x80\x9D"}};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += text[i++];
      continue;
    }
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref.size() > 1 && ref[0] == '#') {
      std::uint32_t cp = 0;
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool valid = !digits.empty();
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0 || cp > 0x10FFFF) {
          valid = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (valid && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        pattern::AppendUtf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& [name, value] : kNamed) {
        if (ref == name) {
          out += value;
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string MimeOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : pattern::LowerAsciiCopy(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"}, {"png", "image/png"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"},
      {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"rar", "application/x-rar-compressed"},
      {"7z", "application/x-7z-compressed"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"}, {"txt", "text/plain"}, {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

bool IsPicture(std::string_view name) { return MimeOf(name).starts_with("image/"); }

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// A site that gave no answer: the line, and a stop, so that the articles
// after this one stay queued instead of failing one by one against a site
// that is down.
void SiteDown(PostContext& ctx, const WordPressApi& api, const WordPressAnswer& answer, const std::string& what) {
  if (ctx.state.StopRequested()) return;
  Red(ctx, "错误：无法连接WordPress网站" + api.SiteForLog() + "，" + what + "（原因：" + answer.cause + "）");
  Green(ctx, "提示：请确认网站正在运行、发布规则中的网站地址填写正确；运行已停止，其余文章留在队列中");
  ctx.state.RequestStop();
}

// The lines of an answer that refused a request: a refused login, a missing
// right, or the site's own message.
void Refusal(PostContext& ctx, const WordPressApi& api, const WordPressAnswer& answer, const std::string& what) {
  const std::string status = "HTTP " + std::to_string(answer.status);
  if (answer.status == 401) {
    Red(ctx, "错误：WordPress拒绝登录，用户名或应用程序密码不正确（" + status + "：" + api.Scrub(answer.Message()) + "）");
    Green(ctx, "提示：请在WordPress后台“用户-个人资料-应用程序密码”中生成应用程序密码，填入发布规则");
  } else if (answer.status == 403) {
    Red(ctx, "错误：WordPress用户没有权限" + what + "（" + status + "：" + api.Scrub(answer.Message()) + "）");
    Green(ctx, "提示：请在WordPress后台把该用户的角色设为作者、编辑或管理员");
  } else if (!answer.json) {
    Red(ctx, "错误：" + api.SiteForLog() + "没有返回WordPress接口的应答，无法" + what + "（" + status + "）");
    Green(ctx, "提示：请确认网站地址是WordPress网站的首页地址，且网站的REST API未被关闭");
  } else {
    Red(ctx, "错误：WordPress网站拒绝" + what + "（" + status + "：" + api.Scrub(answer.Message()) + "）");
  }
}

// The rights a rule's posts need, and those the user lacks.
std::vector<std::string> MissingRights(const storage::TRDataPost& post, bool uploads, const net::JsonValue& me) {
  std::vector<std::string> needed = {"edit_posts"};
  if (post.wpstatus == "publish" || post.wpstatus == "future") needed.push_back("publish_posts");
  if (uploads) needed.push_back("upload_files");
  const net::JsonValue* caps = me.Find("capabilities");
  std::vector<std::string> missing;
  for (const std::string& cap : needed)
    if (!caps || !caps->True(cap)) missing.push_back(cap);
  return missing;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

std::string UserName(const net::JsonValue& me) {
  std::string name = me.Text("username");
  return name.empty() ? me.Text("name") : name;
}

// Logs in (/wp/v2/users/me, context=edit) and checks the rights; false with
// its lines. `down` tells that the site gave no answer.
bool CheckAccount(PostContext& ctx, WordPressApi& api, const storage::TRDataFile& file, bool uploads,
                  bool* down = nullptr) {
  const storage::TRDataPost& post = file.post;
  if (api.Site().empty() || post.wpuser.empty() || post.wppsw.empty()) {
    Red(ctx, "错误：WordPress发布规则缺少网站地址、用户名或应用程序密码");
    Green(ctx, "提示：请在发布规则-WordPress页中填写");
    return false;
  }
  WordPressAnswer me = api.Get("/wp/v2/users/me", "context=edit");
  if (!me.reached) {
    if (down) *down = true;
    SiteDown(ctx, api, me, "无法检查登录");
    return false;
  }
  if (!me.Ok() || !me.value.IsObject()) {
    Refusal(ctx, api, me, "登录");
    return false;
  }
  const std::vector<std::string> missing = MissingRights(post, uploads, me.value);
  if (!missing.empty()) {
    Red(ctx, "错误：WordPress用户“" + UserName(me.value) + "”没有" +
                 (post.wpstatus == "publish" || post.wpstatus == "future" ? "发布文章" : "写文章") +
                 "或上传文件的权限（缺少：" + Joined(missing, "、") + "），文章未发布");
    Green(ctx, "提示：请在WordPress后台把该用户的角色设为作者、编辑或管理员");
    return false;
  }
  return true;
}

// The site's posts of every status that match `query`; false with its lines
// when the search failed.
bool FindPosts(PostContext& ctx, WordPressApi& api, const std::string& query, std::vector<net::JsonValue>& found,
               bool* down) {
  for (int page = 1; page <= kMostSearchPages; ++page) {
    WordPressAnswer answer = api.Get("/wp/v2/posts", "context=edit&status=" + QueryEncode(kEveryStatus) +
                                                         "&per_page=100&page=" + std::to_string(page) + "&" + query);
    if (!answer.reached) {
      *down = true;
      SiteDown(ctx, api, answer, "无法检查重复文章");
      return false;
    }
    if (!answer.Ok() || !answer.value.IsArray()) {
      Refusal(ctx, api, answer, "检查重复文章");
      return false;
    }
    for (auto& item : answer.value.items) found.push_back(std::move(item));
    const std::string pages = answer.Header("X-WP-TotalPages");
    if (pages.empty() || std::atoi(pages.c_str()) <= page) return true;
  }
  return true;
}

std::string StoredTitle(const net::JsonValue& post) {
  const net::JsonValue* title = post.Find("title");
  if (!title) return {};
  if (title->type == net::JsonValue::Type::kString) return title->text;
  const std::string raw = title->Text("raw");
  return raw.empty() ? title->Text("rendered") : raw;
}

void Duplicate(PostContext& ctx, storage::TRDataFile& file, const net::JsonValue& post) {
  Red(ctx, "状态：目标网站已有该文章");
  Green(ctx, "提示：WordPress文章编号" + post.Text("id") + "“" + net::ClipForLog(StoredTitle(post)) + "”（状态：" +
                 post.Text("status") + "）");
  file.errflag = storage::kErrDuplicate;
}

// Names of categories or tags: the fixed ones (one a line) and those of a
// data item (separated by line breaks, commas or the match separator).
std::vector<std::string> TermNames(const storage::TRDataFile& file, const std::string& fixed,
                                   const std::string& item) {
  std::vector<std::string> names = Lines(fixed);
  std::string value = ItemValue(file, item);
  for (const char* sep : {"#-0-#", "#-^-#", ",", "，", "、", ";", "；"}) value = pattern::ReplaceAllNoCase(value, sep, "\n");
  for (std::string& name : Lines(value)) names.push_back(std::move(name));
  std::vector<std::string> unique;
  for (std::string& name : names) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const std::string& u) { return SameWordPressTitle(u, name); });
    if (!seen) unique.push_back(std::move(name));
  }
  return unique;
}

// The id of a category or tag by name, made when the site has none.
std::optional<long long> TermId(PostContext& ctx, WordPressApi& api, const std::string& kind, const std::string& name,
                                bool* down) {
  const std::string word = kind == "categories" ? "分类" : "标签";
  WordPressAnswer found = api.Get("/wp/v2/" + kind, "context=edit&per_page=100&search=" + QueryEncode(name));
  if (!found.reached) {
    *down = true;
    SiteDown(ctx, api, found, "无法读取" + word);
    return std::nullopt;
  }
  if (!found.Ok() || !found.value.IsArray()) {
    Refusal(ctx, api, found, "读取" + word + "“" + name + "”");
    return std::nullopt;
  }
  for (const auto& term : found.value.items)
    if (SameWordPressTitle(name, term.Text("name"))) return term.Integer("id");
  WordPressAnswer made = api.Post("/wp/v2/" + kind, "", {"Content-Type: application/json; charset=utf-8"},
                                  net::JsonObject({{"name", name}}));
  if (!made.reached) {
    *down = true;
    SiteDown(ctx, api, made, "无法新建" + word);
    return std::nullopt;
  }
  if (made.Ok() && made.value.Integer("id")) {
    ctx.log.Write(Pane::kWork, "状态：已在WordPress网站新建" + word + "“" + name + "”", Colour::kBlack);
    return made.value.Integer("id");
  }
  // Made in the meantime: the site names the one it has.
  if (made.Code() == "term_exists") {
    if (const net::JsonValue* data = made.value.Find("data"))
      if (auto id = data->Integer("term_id")) return id;
  }
  Refusal(ctx, api, made, "新建" + word + "“" + name + "”");
  return std::nullopt;
}

std::optional<long long> AuthorId(PostContext& ctx, WordPressApi& api, const std::string& author, bool* down) {
  if (!author.empty() && std::all_of(author.begin(), author.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::atoll(author.c_str());
  WordPressAnswer found = api.Get("/wp/v2/users", "context=edit&per_page=100&search=" + QueryEncode(author));
  if (!found.reached) {
    *down = true;
    SiteDown(ctx, api, found, "无法读取作者");
    return std::nullopt;
  }
  if (!found.Ok() || !found.value.IsArray()) {
    Refusal(ctx, api, found, "读取作者“" + author + "”");
    return std::nullopt;
  }
  for (const auto& user : found.value.items)
    if (user.Text("username") == author || user.Text("slug") == author || user.Text("name") == author)
      return user.Integer("id");
  Red(ctx, "错误：WordPress网站没有作者“" + author + "”，文章未发布");
  Green(ctx, "提示：请在发布规则-WordPress页中填写作者的用户名或编号");
  return std::nullopt;
}

struct Media {
  std::string entry;  // the file's address in the article, as the download step wrote it
  long long id = 0;
  std::string url;
  bool picture = false;
};

std::string IdArray(const std::vector<long long>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

std::string WordPressSlug(std::string_view link) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : pattern::TrimBlanks(link)) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("ks-") + digits;
}

std::string WordPressDate(std::string_view text) {
  std::string_view t = pattern::TrimBlanks(text);
  int part[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  std::size_t i = 0;
  while (i < t.size() && count < 6) {
    if (t[i] < '0' || t[i] > '9') return {};
    int value = 0, digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 4) value = value * 10 + (t[i++] - '0'), ++digits;
    part[count++] = value;
    if (i < t.size()) {
      const char c = t[i];
      const bool ok = (count < 3 && (c == '-' || c == '/')) || (count == 3 && (c == ' ' || c == 'T')) ||
                      (count > 3 && c == ':');
      if (!ok) return {};
      ++i;
      while (count == 3 && i < t.size() && t[i] == ' ') ++i;
    }
  }
  if (i != t.size() || count < 5) return {};
  const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (part[0] < 1970 || part[1] < 1 || part[1] > 12 || part[2] < 1 || part[2] > days[part[1] - 1] ||
      part[3] > 23 || part[4] > 59 || part[5] > 59)
    return {};
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", part[0], part[1], part[2], part[3], part[4], part[5]);
  return out;
}

bool SameWordPressTitle(std::string_view ours, std::string_view stored) {
  return pattern::TrimBlanks(DecodeReferences(ours)) == pattern::TrimBlanks(DecodeReferences(stored));
}

bool WordPressCheckTarget(storage::TRDataFile& file, PostContext& ctx) {
  // The title's translation and cut are those of every rule; the form
  // interface's check address plays no part.
  const std::string check = std::exchange(file.post.URLchk, std::string());
  const bool titled = CheckTarget(file, ctx);
  file.post.URLchk = check;
  if (!titled) return false;

  WordPressApi api(ctx.client, file.post, &ctx.log);
  bool down = false;
  if (!CheckAccount(ctx, api, file, file.cj.down, &down)) {
    file.errflag = storage::kErrCheck;
    return false;
  }
  const std::string title = PostTitle(file);
  if (title.empty()) {
    Red(ctx, "错误：标题为空，文章未发布");
    file.errflag = storage::kErrCheck;
    return false;
  }
  std::vector<net::JsonValue> found;
  if (!FindPosts(ctx, api, "search=" + QueryEncode(title), found, &down)) {
    file.errflag = storage::kErrCheck;
    return false;
  }
  for (const auto& post : found) {
    if (SameWordPressTitle(title, StoredTitle(post))) {
      Duplicate(ctx, file, post);
      return false;
    }
  }
  if (file.post.wpslug) {
    found.clear();
    if (!FindPosts(ctx, api, "slug=" + QueryEncode(WordPressSlug(file.link)), found, &down)) {
      file.errflag = storage::kErrCheck;
      return false;
    }
    if (!found.empty()) {
      Duplicate(ctx, file, found.front());
      return false;
    }
  }
  ctx.log.Write(Pane::kWork, "状态：文章没有重复", Colour::kBlack);
  return true;
}

bool WordPressPostArticle(storage::TRDataFile& file, PostContext& ctx) {
  const storage::TRDataPost& rule = file.post;
  ctx.log.Write(Pane::kWork, "执行：文章发布开始", Colour::kBlack);
  WordPressApi api(ctx.client, rule, &ctx.log);
  bool down = false;

  // The files of the article, once each whatever their letter case or
  // repetitions.
  std::vector<std::string> entries;
  for (std::string entry : Lines(pattern::ReplaceAllNoCase(file.FileList, ",", "\n"))) {
    const std::string key = pattern::LowerAsciiCopy(entry);
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return pattern::LowerAsciiCopy(e) == key; }))
      entries.push_back(std::move(entry));
  }
  if (!CheckAccount(ctx, api, file, !entries.empty(), &down)) return false;

  const std::string title = PostTitle(file);
  std::string content = pattern::RemoveSeparators(ItemValue(file, rule.wpcontentitem));
  std::string excerpt = pattern::RemoveSeparators(ItemValue(file, rule.wpexcerptitem));
  std::string thumbnail = ItemValue(file, storage::kItemThumbnail);
  if (title.empty() || IsBlankText(content)) {
    Red(ctx, std::string("错误：") + (title.empty() ? storage::kItemTitle : storage::kItemBody) + "为空，文章未发布");
    return false;
  }
  std::string date;
  if (rule.wpstatus == "future") {
    const std::string when = std::string(pattern::TrimBlanks(pattern::RemoveSeparators(ItemValue(file, rule.wptimeitem))));
    date = WordPressDate(when);
    if (date.empty()) {
      Red(ctx, "错误：定时发布的时间无效（数据项“" + rule.wptimeitem + "”：" + net::ClipForLog(when) + "），文章未发布");
      Green(ctx, "提示：时间应写作 2026-05-01 08:30 或 2026-05-01 08:30:00");
      return false;
    }
  }

  std::vector<long long> categories, tags;
  for (const auto& [names, kind, ids] :
       {std::tuple{TermNames(file, rule.wpcategories, rule.wpcatitem), std::string("categories"), &categories},
        std::tuple{TermNames(file, rule.wptags, rule.wptagitem), std::string("tags"), &tags}}) {
    for (const std::string& name : names) {
      std::optional<long long> id = TermId(ctx, api, kind, name, &down);
      if (!id) return false;
      ids->push_back(*id);
    }
  }
  std::optional<long long> author;
  if (!rule.wpauthor.empty()) {
    author = AuthorId(ctx, api, rule.wpauthor, &down);
    if (!author) return false;
  }

  // The media library: each file once, the article's addresses rewritten to
  // the media's own.
  std::vector<Media> media;
  for (const std::string& entry : entries) {
    const std::string name = BaseName(entry);
    std::string folder = file.DownFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::string bytes;
    if (name.empty() || !ReadWholeFile(folder + name, bytes)) {
      Red(ctx, "错误：下载的文件无法读取：" + net::ClipForLog(folder + name) + "，文章未发布");
      return false;
    }
    WordPressAnswer up = api.Post("/wp/v2/media", "",
                                  {"Content-Type: " + MimeOf(name), "Content-Disposition: attachment; filename=\"" + name + "\""},
                                  bytes);
    if (!up.reached) {
      SiteDown(ctx, api, up, "文件“" + name + "”未能上传到媒体库");
      return false;
    }
    if (!up.Ok() || !up.value.Integer("id") || up.value.Text("source_url").empty()) {
      Refusal(ctx, api, up, "上传文件“" + name + "”到媒体库");
      return false;
    }
    Media m{entry, *up.value.Integer("id"), up.value.Text("source_url"), IsPicture(name)};
    ctx.log.Write(Pane::kWork, "状态：文件已上传到媒体库：" + name + " -> " + net::ClipForLog(m.url), Colour::kBlack);
    content = pattern::ReplaceAllNoCase(content, m.entry, m.url);
    excerpt = pattern::ReplaceAllNoCase(excerpt, m.entry, m.url);
    media.push_back(std::move(m));
  }
  // The featured image: the picture 缩略图 names first (as an address or in
  // a tag), else the article's first picture.
  std::optional<long long> featured;
  const std::string thumbnail_key = pattern::LowerAsciiCopy(thumbnail);
  std::size_t earliest = std::string::npos;
  for (const Media& m : media) {
    const std::size_t at = thumbnail_key.find(pattern::LowerAsciiCopy(m.entry));
    if (m.picture && at != std::string::npos && (earliest == std::string::npos || at < earliest)) {
      earliest = at;
      featured = m.id;
    }
  }
  if (!featured) {
    for (const Media& m : media)
      if (m.picture) {
        featured = m.id;
        break;
      }
  }

  std::string json = "{\"title\":" + net::JsonQuote(title) + ",\"content\":" + net::JsonQuote(content) +
                     ",\"status\":" + net::JsonQuote(rule.wpstatus);
  if (!excerpt.empty()) json += ",\"excerpt\":" + net::JsonQuote(excerpt);
  if (!date.empty()) json += ",\"date\":" + net::JsonQuote(date);
  if (!categories.empty()) json += ",\"categories\":" + IdArray(categories);
  if (!tags.empty()) json += ",\"tags\":" + IdArray(tags);
  if (author) json += ",\"author\":" + std::to_string(*author);
  if (featured) json += ",\"featured_media\":" + std::to_string(*featured);
  if (rule.wpslug) json += ",\"slug\":" + net::JsonQuote(WordPressSlug(file.link));
  json += "}";

  // From here on the post may reach the site: the run marks it first, and
  // whatever happens to the answer it is never sent again.
  if (ctx.progress && !ctx.progress->BeforeSend()) return false;
  WordPressAnswer answer = api.Post("/wp/v2/posts", "", {"Content-Type: application/json; charset=utf-8"}, json);
  if (!answer.reached) {
    if (ctx.progress && !answer.sent) ctx.progress->NotDelivered();
    if (!ctx.state.StopRequested()) {
      Red(ctx, "错误：WordPress网站对文章发布没有应答（原因：" + answer.cause + "）");
      Green(ctx, "提示：请到WordPress后台核对文章是否已发布；运行已停止，其余文章留在队列中");
      ctx.state.RequestStop();
    }
    return false;
  }
  if (answer.status < 200 || answer.status >= 300) {
    if (ctx.progress) ctx.progress->Refused();
    Refusal(ctx, api, answer, "发布文章");
    return false;
  }
  if (ctx.progress && !ctx.progress->Posted()) return false;
  const std::string id = answer.json ? answer.value.Text("id") : std::string();
  ctx.log.Write(Pane::kWork, "状态：文章发布完成", Colour::kBlack);
  if (!id.empty())
    Green(ctx, "提示：WordPress文章编号" + id + "：" + net::ClipForLog(answer.value.Text("link")));
  return true;
}

WordPressTestResult TestWordPress(const storage::TRDataPost& post, net::HttpClient& client) {
  WordPressTestResult result;
  WordPressApi api(client, post, nullptr);
  if (api.Site().empty()) {
    result.text = "未填写WordPress网站地址";
    return result;
  }
  if (post.wpuser.empty() || post.wppsw.empty()) {
    result.outcome = WordPressTest::kLogin;
    result.text = "未填写用户名或应用程序密码";
    return result;
  }
  WordPressAnswer me = api.Get("/wp/v2/users/me", "context=edit");
  const std::string site = api.SiteForLog();
  if (!me.reached) {
    result.text = "无法连接网站" + site + "（原因：" + me.cause + "）";
    return result;
  }
  if (me.status == 401) {
    result.outcome = WordPressTest::kLogin;
    result.text = "网站" + site + "拒绝登录：用户名或应用程序密码不正确（" + api.Scrub(me.Message()) +
                  "）\n请在WordPress后台“用户-个人资料-应用程序密码”中生成应用程序密码";
    return result;
  }
  if (!me.json) {
    result.text = site + "不是WordPress网站，或其REST API已关闭（HTTP " + std::to_string(me.status) + "）";
    return result;
  }
  if (!me.Ok() || !me.value.IsObject()) {
    result.outcome = me.status == 403 ? WordPressTest::kRights : WordPressTest::kLogin;
    result.text = "网站拒绝了登录检查（HTTP " + std::to_string(me.status) + "：" + api.Scrub(me.Message()) + "）";
    return result;
  }
  std::vector<std::string> roles;
  if (const net::JsonValue* list = me.value.Find("roles"))
    for (const auto& r : list->items) roles.push_back(r.text);
  const std::string who = "用户“" + UserName(me.value) + "”（角色：" + (roles.empty() ? "无" : Joined(roles, "、")) + "）";
  const std::vector<std::string> missing = MissingRights(post, true, me.value);
  if (!missing.empty()) {
    result.outcome = WordPressTest::kRights;
    result.text = "已登录网站" + site + "，但" + who + "没有" +
                  (post.wpstatus == "publish" || post.wpstatus == "future" ? "发布文章" : "写文章") +
                  "或上传文件的权限（缺少：" + Joined(missing, "、") + "）\n请在WordPress后台把该用户的角色设为作者、编辑或管理员";
    return result;
  }
  result.outcome = WordPressTest::kOk;
  result.text = "连接成功：已登录网站" + site + "，" + who + "可以发布文章和上传文件";
  return result;
}

}  // namespace kestrin::publish
