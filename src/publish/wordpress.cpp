#include "publish/wordpress.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <sstream>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/throttle.h"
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
// The pages a list of the site is read to at most, of kPageSize items each
// (the most the REST API gives a page).
constexpr int kMostSearchPages = 100;
constexpr int kPageSize = 100;
// The media slugs one look-up of the library asks for.
constexpr std::size_t kSlugsPerLookup = 40;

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

std::string StatusText(const WordPressAnswer& answer) { return "HTTP " + std::to_string(answer.status); }

// What a Retry-After of the answer asks for, as the line says it.
std::string RetryText(const WordPressAnswer& answer) {
  const std::string value = answer.Header("Retry-After");
  if (value.empty()) return {};
  auto pause = net::ParseRetryAfter(value, std::chrono::system_clock::now());
  if (!pause) return {};
  return "，网站要求等待" + std::to_string(pause->count()) + "秒";
}

// The lines of an answer that refused a request: a refused login, a missing
// right, or the site's own message.
void Refusal(PostContext& ctx, const WordPressApi& api, const WordPressAnswer& answer, const std::string& what) {
  const std::string status = StatusText(answer);
  if (answer.status == 401) {
    Red(ctx, "错误：WordPress拒绝登录，用户名或应用程序密码不正确（" + status + "：" + api.Said(answer) + "）");
    Green(ctx, "提示：请在WordPress后台“用户-个人资料-应用程序密码”中生成应用程序密码，填入发布规则");
  } else if (answer.status == 403) {
    Red(ctx, "错误：WordPress用户没有权限" + what + "（" + status + "：" + api.Said(answer) + "）");
    Green(ctx, "提示：请在WordPress后台把该用户的角色设为作者、编辑或管理员");
  } else if (!answer.json) {
    Red(ctx, "错误：" + api.SiteForLog() + "没有返回WordPress接口的应答，无法" + what + "（" + status + "）");
    Green(ctx, "提示：请确认网站地址是WordPress网站的首页地址，且网站的REST API未被关闭");
  } else {
    Red(ctx, "错误：WordPress网站拒绝" + what + "（" + status + "：" + api.Said(answer) + "）");
  }
}

// The lines of an answer that is not the success a request needs, before
// the post: a site that does not answer stops the run; one that cannot serve
// now (5xx, 429) leaves the article queued while the run rests (the client
// holds the note the run takes); anything else fails the article.
void Trouble(PostContext& ctx, const WordPressApi& api, const WordPressAnswer& answer, const std::string& what) {
  switch (answer.fault) {
    case WordPressFault::kNone:
      return;
    case WordPressFault::kNoAnswer:
      SiteDown(ctx, api, answer, what.starts_with("无法") ? what : "无法" + what);
      return;
    case WordPressFault::kTooLarge:
      Red(ctx, "错误：WordPress网站" + api.SiteForLog() + "的应答超过" + net::CapText(kWordPressAnswerBytes) +
                   "的上限，已放弃读取，无法" + what);
      return;
    case WordPressFault::kRedirected:
      Red(ctx, "错误：WordPress接口的请求被重定向到" + answer.redirect + "（" + StatusText(answer) + "），无法" + what);
      Green(ctx, "提示：请在发布规则中填写网站的实际地址（重定向之后的地址）");
      return;
    case WordPressFault::kUnavailable:
      Red(ctx, "错误：WordPress网站暂时不可用（" + StatusText(answer) + RetryText(answer) + "），无法" + what);
      Green(ctx, "提示：文章留在队列中，网站恢复后再处理");
      return;
    case WordPressFault::kNotJson:
      if (answer.json) {
        Red(ctx, "错误：WordPress网站的应答不是WordPress接口应有的应答（" + StatusText(answer) + "：" +
                     api.Quote(net::JsonForLog(&answer.value, 200)) + "），无法" + what);
        return;
      }
      if (!answer.jsonError.empty() && answer.Header("Content-Type").find("json") != std::string::npos) {
        Red(ctx, "错误：WordPress网站的应答不是有效的JSON（" + answer.jsonError + "），无法" + what);
        return;
      }
      [[fallthrough]];
    case WordPressFault::kRefused:
      Refusal(ctx, api, answer, what);
      return;
  }
}

// The rights a rule's posts need, and those the user lacks.
std::vector<std::string> MissingRights(const storage::TRDataPost& post, bool uploads, const net::Json& me) {
  std::vector<std::string> needed = {"edit_posts"};
  if (post.wpstatus == "publish" || post.wpstatus == "future") needed.push_back("publish_posts");
  if (uploads) needed.push_back("upload_files");
  const net::Json* caps = net::JsonMember(me, "capabilities");
  std::vector<std::string> missing;
  for (const std::string& cap : needed)
    if (!caps || !net::JsonTrue(*caps, cap)) missing.push_back(cap);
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

std::string UserName(const WordPressApi& api, const net::Json& me) {
  std::string name = net::JsonText(me, "username");
  return api.Quote(name.empty() ? net::JsonText(me, "name") : name, 100);
}

// Logs in (/wp/v2/users/me, context=edit) and checks the rights; false with
// its lines.
bool CheckAccount(PostContext& ctx, WordPressApi& api, const storage::TRDataFile& file, bool uploads) {
  const storage::TRDataPost& post = file.post;
  if (api.Site().empty() || post.wpuser.empty() || post.wppsw.empty()) {
    Red(ctx, "错误：WordPress发布规则缺少网站地址、用户名或应用程序密码");
    Green(ctx, "提示：请在发布规则-WordPress页中填写");
    return false;
  }
  WordPressAnswer me = api.Get("/wp/v2/users/me", "context=edit");
  if (me.Ok() && !me.value.is_object()) me.fault = WordPressFault::kNotJson;
  if (!me.Ok()) {
    Trouble(ctx, api, me, "检查登录");
    return false;
  }
  const std::vector<std::string> missing = MissingRights(post, uploads, me.value);
  if (!missing.empty()) {
    Red(ctx, "错误：WordPress用户“" + UserName(api, me.value) + "”没有" +
                 (post.wpstatus == "publish" || post.wpstatus == "future" ? "发布文章" : "写文章") +
                 "或上传文件的权限（缺少：" + Joined(missing, "、") + "），文章未发布");
    Green(ctx, "提示：请在WordPress后台把该用户的角色设为作者、编辑或管理员");
    return false;
  }
  return true;
}

enum class Paged { kFound, kEnded, kFailed };

// A list of the REST API read page by page (kPageSize items a page), each
// page handed item by item to `seen` and dropped before the next is read;
// `seen` answers true to end the reading (found). A page as full as asked
// may be followed by more whatever X-WP-TotalPages says (a proxy may strip
// the header, a site may count wrong), and a header that promises more pages
// is believed too: the reading ends only on a page that is short and not
// followed by more, an empty page, or WordPress's own word that a page lies
// past the end (400 "rest_…_invalid_page_number"). A list still going on at
// kMostSearchPages pages is cut, and the reading fails: an item further on
// may be the one looked for. kFailed comes with its lines.
Paged ReadPages(PostContext& ctx, WordPressApi& api, const std::string& route, const std::string& query,
                const std::string& what, const std::function<bool(const net::Json&)>& seen) {
  for (int page = 1; page <= kMostSearchPages; ++page) {
    WordPressAnswer answer = api.Get(route, "per_page=" + std::to_string(kPageSize) + "&page=" +
                                                std::to_string(page) + (query.empty() ? "" : "&" + query));
    if (page > 1 && answer.fault == WordPressFault::kRefused && answer.status == 400) {
      const std::string code = answer.Code();
      if (code.starts_with("rest_") && code.ends_with("_invalid_page_number")) return Paged::kEnded;
    }
    if (answer.Ok() && !answer.value.is_array()) answer.fault = WordPressFault::kNotJson;
    if (!answer.Ok()) {
      Trouble(ctx, api, answer, what);
      return Paged::kFailed;
    }
    for (const net::Json& item : answer.value)
      if (seen(item)) return Paged::kFound;
    const std::string pages = answer.Header("X-WP-TotalPages");
    const bool more_promised = !pages.empty() && std::atoll(pages.c_str()) > page;
    const bool full = answer.value.size() >= static_cast<std::size_t>(kPageSize);
    if (answer.value.empty() || (!full && !more_promised)) return Paged::kEnded;
  }
  Red(ctx, "错误：WordPress网站的列表超过" + std::to_string(kMostSearchPages) + "页（每页" +
               std::to_string(kPageSize) + "项），读到第" + std::to_string(kMostSearchPages) +
               "页时已中止，后面的内容没有检查，无法" + what);
  Green(ctx, "提示：请到WordPress后台核对，确认之后可以手工重新发送");
  return Paged::kFailed;
}

}  // namespace

// The words of a title that WordPress's post search reads as plain words.
// The search splits at blanks, quotes, commas and "+", takes a word
// starting with "-" as one to exclude, drops single letters and stop words,
// takes quotes as phrase marks and backslashes as escapes, and with more
// than nine words searches the whole text as one phrase. So the search gets
// pieces of the title without any of those characters (nor "&", "<", ">",
// which the site may store as references), each a piece of the stored title
// as it is, at most nine, the longest first. Every post whose title holds
// them all is found; the exact comparison afterwards decides. Empty when no
// piece is left: the posts are then read without a search.
std::vector<std::string> WordPressSearchWords(std::string_view title) {
  static const char* const kStopWords[] = {"about", "an", "are", "as", "at", "be", "by", "com", "for", "from",
                                           "how", "in", "is", "it", "of", "on", "or", "that", "the", "this",
                                           "to", "was", "what", "when", "where", "who", "will", "with", "www"};
  auto breaks = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == '+' ||
           c == '\\' || c == '&' || c == '<' || c == '>' || c == '%' || c == '_' || c == '*';
  };
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < title.size()) {
    // A character reference ("&amp;", "&#8220;") may be stored either way:
    // no word is taken from it.
    if (title[i] == '&') {
      const std::size_t semi = title.find(';', i);
      if (semi != std::string_view::npos && semi - i <= 12 &&
          std::none_of(title.begin() + i + 1, title.begin() + semi, breaks)) {
        i = semi + 1;
        continue;
      }
    }
    if (breaks(title[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < title.size() && !breaks(title[end])) ++end;
    std::string_view word = title.substr(i, end - i);
    i = end;
    while (!word.empty() && word.front() == '-') word.remove_prefix(1);
    if (word.empty()) continue;
    const std::string lower = pattern::LowerAsciiCopy(word);
    if (word.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || lower[0] == '-')) continue;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), lower) != std::end(kStopWords)) continue;
    if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
  }
  std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (words.size() > 9) words.resize(9);
  return words;
}

namespace {

// The site's posts of every status that match `query`, page by page (see
// ReadPages). False with its lines when the search failed or was cut.
bool SearchPosts(PostContext& ctx, WordPressApi& api, const std::string& query,
                 const std::function<bool(const net::Json&)>& seen) {
  return ReadPages(ctx, api, "/wp/v2/posts",
                   "context=edit&status=" + QueryEncode(kEveryStatus) + "&_fields=id,title,status,slug&" + query,
                   "检查重复文章", seen) != Paged::kFailed;
}

std::string StoredTitle(const net::Json& post) {
  const net::Json* title = net::JsonMember(post, "title");
  if (!title) return {};
  if (title->is_string()) return title->get<std::string>();
  const std::string raw = net::JsonText(*title, "raw");
  return raw.empty() ? net::JsonText(*title, "rendered") : raw;
}

void Duplicate(PostContext& ctx, const WordPressApi& api, storage::TRDataFile& file, const net::Json& post) {
  // An ordinary skip (the duplicate check did its job), not an error.
  ctx.log.Write(Pane::kWork, "状态：目标网站已有该文章", Colour::kBlue);
  Green(ctx, "提示：WordPress文章编号" + api.Quote(net::JsonText(post, "id"), 40) + "“" + api.Quote(StoredTitle(post)) +
                 "”（状态：" + api.Quote(net::JsonText(post, "status"), 40) + "）");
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

// The integer id of an answer's object, or a line saying what the site gave
// instead.
std::optional<long long> IdOf(PostContext& ctx, const WordPressApi& api, const net::Json& object,
                              const std::string& what, std::string_view member = "id") {
  if (auto id = net::JsonInteger(object, member); id && *id > 0) return id;
  Red(ctx, "错误：WordPress网站返回的" + what + "编号不是正整数（" + std::string(member) + "：" +
               api.Quote(net::JsonForLog(net::JsonMember(object, member)), 80) + "），文章未发布");
  return std::nullopt;
}

// The id of a category or tag by name, made when the site has none.
std::optional<long long> TermId(PostContext& ctx, WordPressApi& api, const std::string& kind, const std::string& name) {
  const std::string word = kind == "categories" ? "分类" : "标签";
  const std::string named = word + "“" + api.Quote(name, 100) + "”";
  WordPressAnswer found =
      api.Get("/wp/v2/" + kind, "context=edit&per_page=100&_fields=id,name&search=" + QueryEncode(name));
  if (found.Ok() && !found.value.is_array()) found.fault = WordPressFault::kNotJson;
  if (!found.Ok()) {
    Trouble(ctx, api, found, "读取" + named);
    return std::nullopt;
  }
  for (const auto& term : found.value)
    if (SameWordPressTitle(name, net::JsonText(term, "name"))) return IdOf(ctx, api, term, named);
  WordPressAnswer made = api.Post("/wp/v2/" + kind, "", {"Content-Type: application/json; charset=utf-8"},
                                  net::JsonObject({{"name", name}}));
  if (made.Ok() && made.value.is_object()) {
    std::optional<long long> id = IdOf(ctx, api, made.value, named);
    if (id) ctx.log.Write(Pane::kWork, "状态：已在WordPress网站新建" + named, Colour::kBlack);
    return id;
  }
  // Made in the meantime: the site names the one it has.
  if (made.fault == WordPressFault::kRefused && made.Code() == "term_exists") {
    if (const net::Json* data = net::JsonMember(made.value, "data")) return IdOf(ctx, api, *data, named, "term_id");
  }
  if (made.Ok()) made.fault = WordPressFault::kNotJson;
  Trouble(ctx, api, made, "新建" + named);
  return std::nullopt;
}

// The longest piece of an author's name that WordPress's user search reads
// as it is: the search wraps it in "*" wildcards (trimming any of its own),
// looks only at e-mail addresses when it holds "@", at logins and ids when it
// is a number, at web addresses when it starts with http.
std::string AuthorSearch(std::string_view author) {
  std::string best;
  std::size_t i = 0;
  while (i <= author.size()) {
    std::size_t end = author.find_first_of("@*", i);
    if (end == std::string_view::npos) end = author.size();
    std::string_view piece = pattern::TrimBlanks(author.substr(i, end - i));
    if (piece.size() > best.size()) best = std::string(piece);
    i = end + 1;
  }
  const bool number = !best.empty() && std::all_of(best.begin(), best.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (number || pattern::LowerAsciiCopy(best).starts_with("http")) return {};
  return best;
}

std::optional<long long> AuthorId(PostContext& ctx, WordPressApi& api, const std::string& author) {
  if (!author.empty() && std::all_of(author.begin(), author.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::atoll(author.c_str());
  const std::string search = AuthorSearch(author);
  const std::string named = "作者“" + api.Quote(author, 100) + "”";
  std::optional<net::Json> match;
  const Paged read = ReadPages(ctx, api, "/wp/v2/users",
                               "context=edit&_fields=id,username,slug,name" +
                                   (search.empty() ? std::string() : "&search=" + QueryEncode(search)),
                               "读取" + named, [&](const net::Json& user) {
                                 if (net::JsonText(user, "username") != author &&
                                     net::JsonText(user, "slug") != author && net::JsonText(user, "name") != author)
                                   return false;
                                 match = user;
                                 return true;
                               });
  if (read == Paged::kFailed) return std::nullopt;
  if (match) return IdOf(ctx, api, *match, named + "的");
  Red(ctx, "错误：WordPress网站没有" + named + "，文章未发布");
  Green(ctx, "提示：请在发布规则-WordPress页中填写作者的用户名或编号");
  return std::nullopt;
}

struct Media {
  std::string entry;  // the file's address in the article, as the download step wrote it
  std::string path;   // the local file
  long long id = 0;
  std::string url;
  bool picture = false;
  std::string title;  // as the media library shows it (MediaTitle)
};

// The title a file of an article has in the media library: the article's
// title, numbered when the article has several files (the download step
// names files by the time, which says nothing to a reader of the library).
std::string MediaTitle(const std::string& article_title, std::size_t index, std::size_t count) {
  if (count < 2) return article_title;
  return article_title + "（" + std::to_string(index + 1) + "）";
}

std::string IdArray(const std::vector<long long>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// A media address the body may hold: http(s) only (a "javascript:" address
// would run in the reader's browser), escaped for an HTML attribute.
std::optional<std::string> MediaAddress(std::string_view url) {
  const std::string lower = pattern::LowerAsciiCopy(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::nullopt;
  if (url.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) return std::nullopt;
  std::string out;
  for (char c : url) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A file name as the Content-Disposition header carries it. WordPress reads
// the header by cutting at ";" and "=" and takes no escapes, so the name
// keeps letters, digits, ".", "-" and "_" and everything else becomes "_"
// (the site makes its own name from it in any case).
std::string HeaderFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    out += plain ? c : '_';
  }
  while (!out.empty() && out.front() == '.') out.front() = '_';
  return out.empty() ? std::string("file") : out;
}

// The slug a file of an article is given in the media library: the
// article's slug and a hash of the file's address in the article.
std::string MediaSlug(std::string_view link, std::string_view entry) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : pattern::LowerAsciiCopy(pattern::TrimBlanks(entry))) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(hash & 0xFFFFFFFFu));
  return WordPressSlug(link) + "-m" + digits;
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
  if (!CheckAccount(ctx, api, file, file.cj.down)) {
    file.errflag = storage::kErrCheck;
    return false;
  }
  const std::string title = PostTitle(file);
  if (title.empty()) {
    Red(ctx, "错误：标题为空，文章未发布");
    file.errflag = storage::kErrCheck;
    return false;
  }
  std::string words;
  for (const std::string& word : WordPressSearchWords(title)) words += (words.empty() ? "" : " ") + word;
  bool found = false;
  const bool searched = SearchPosts(ctx, api, words.empty() ? std::string() : "search=" + QueryEncode(words),
                                    [&](const net::Json& post) {
                                      if (!SameWordPressTitle(title, StoredTitle(post))) return false;
                                      Duplicate(ctx, api, file, post);
                                      return found = true;
                                    });
  if (!searched) {
    file.errflag = storage::kErrCheck;
    return false;
  }
  if (found) return false;
  if (file.post.wpslug) {
    const bool by_slug = SearchPosts(ctx, api, "slug=" + QueryEncode(WordPressSlug(file.link)), [&](const net::Json& post) {
      Duplicate(ctx, api, file, post);
      return found = true;
    });
    if (!by_slug) {
      file.errflag = storage::kErrCheck;
      return false;
    }
    if (found) return false;
  }
  ctx.log.Write(Pane::kWork, "状态：文章没有重复", Colour::kBlack);
  return true;
}

namespace {

// The article's files in the media library. Each file goes up with a slug
// of its own made from the article's address and the file's (MediaSlug),
// and before anything goes up the library is asked for those slugs: a file
// an earlier attempt at this article put there (a post refused, a post
// whose answer never came, a run that ended between the files and the post,
// a 重新发送) is used again and never uploaded twice. Nothing is deleted
// after a failed post: a post whose answer was lost may be on the site and
// show those files. False with its lines.
bool SendMedia(PostContext& ctx, WordPressApi& api, const storage::TRDataFile& file, const std::string& title,
               const std::vector<std::string>& entries, std::vector<Media>& media) {
  if (entries.empty()) return true;
  std::string folder = file.DownFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::vector<std::string> slugs;
  for (const std::string& entry : entries) slugs.push_back(MediaSlug(file.link, entry));
  // The library is asked for the slugs a batch at a time (the address stays
  // short), each batch read to its last page.
  std::map<std::string, net::Json> known;
  for (std::size_t from = 0; from < slugs.size(); from += kSlugsPerLookup) {
    const std::vector<std::string> batch(slugs.begin() + static_cast<std::ptrdiff_t>(from),
                                         slugs.begin() + static_cast<std::ptrdiff_t>(std::min(slugs.size(), from + kSlugsPerLookup)));
    const Paged read = ReadPages(ctx, api, "/wp/v2/media",
                                 "context=edit&_fields=id,slug,source_url&slug=" + QueryEncode(Joined(batch, ",")),
                                 "读取媒体库", [&](const net::Json& item) {
                                   const std::string slug = net::JsonText(item, "slug");
                                   if (std::find(batch.begin(), batch.end(), slug) != batch.end())
                                     known.emplace(slug, item);
                                   return false;
                                 });
    if (read == Paged::kFailed) return false;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    const std::string name = BaseName(entry);
    Media m{entry, folder + name, 0, {}, IsPicture(name), MediaTitle(title, i, entries.size())};
    const auto found = known.find(slugs[i]);
    const net::Json* item = found == known.end() ? nullptr : &found->second;
    WordPressAnswer up;
    if (!item) {
      std::string bytes;
      if (name.empty() || !ReadWholeFile(m.path, bytes)) {
        Red(ctx, "错误：下载的文件无法读取：" + api.Quote(m.path) + "，文章未发布");
        return false;
      }
      up = api.Post("/wp/v2/media", "slug=" + slugs[i] + "&title=" + QueryEncode(m.title),
                    {"Content-Type: " + MimeOf(name),
                     "Content-Disposition: attachment; filename=\"" + HeaderFileName(name) + "\""},
                    bytes);
      if (up.Ok() && !up.value.is_object()) up.fault = WordPressFault::kNotJson;
      if (!up.Ok()) {
        Trouble(ctx, api, up, "上传文件“" + api.Quote(name, 100) + "”到媒体库");
        return false;
      }
      item = &up.value;
    }
    const std::optional<long long> id = IdOf(ctx, api, *item, "媒体文件“" + api.Quote(name, 100) + "”的");
    if (!id) return false;
    const std::string source = net::JsonText(*item, "source_url");
    const std::optional<std::string> url = MediaAddress(source);
    if (!url) {
      Red(ctx, "错误：WordPress媒体库返回的文件地址不是http(s)地址（" + api.Quote(source, 100) + "），文章未发布");
      return false;
    }
    m.id = *id;
    m.url = *url;
    ctx.log.Write(Pane::kWork,
                  std::string(up.reached ? "状态：文件已上传到媒体库：" : "状态：媒体库中已有本文的文件，不再上传：") +
                      api.Quote(name, 100) + " -> " + api.Quote(source),
                  Colour::kBlack);
    media.push_back(std::move(m));
  }
  return true;
}

// After the post: each file becomes an attachment of the post it shows in
// (its "post"), titled as MediaTitle says (a file an earlier attempt put up
// may carry another title). The post stands whatever happens here: a
// failure is a warning line.
void AttachMedia(PostContext& ctx, WordPressApi& api, const std::vector<Media>& media, long long post_id) {
  int failed = 0;
  std::string cause;
  for (const Media& m : media) {
    const std::string json =
        "{\"post\":" + std::to_string(post_id) + ",\"title\":" + net::JsonQuote(m.title) + "}";
    WordPressAnswer answer = api.Post("/wp/v2/media/" + std::to_string(m.id), "",
                                      {"Content-Type: application/json; charset=utf-8"}, json);
    if (answer.Ok() && answer.value.is_object()) continue;
    ++failed;
    if (cause.empty()) cause = answer.reached ? StatusText(answer) + "：" + api.Said(answer) : answer.cause;
  }
  if (failed)
    ctx.log.Write(Pane::kWork,
                  "警告：" + std::to_string(failed) + "个媒体文件未能关联到文章（" + cause +
                      "），文章已发布，可在WordPress后台的媒体库中关联",
                  Colour::kPurple);
}

}  // namespace

bool WordPressPostArticle(storage::TRDataFile& file, PostContext& ctx) {
  const storage::TRDataPost& rule = file.post;
  ctx.log.Write(Pane::kWork, "执行：文章发布开始", Colour::kBlack);
  WordPressApi api(ctx.client, rule, &ctx.log);

  // The files of the article, once each whatever their letter case or
  // repetitions.
  std::vector<std::string> entries;
  for (std::string entry : Lines(pattern::ReplaceAllNoCase(file.FileList, ",", "\n"))) {
    const std::string key = pattern::LowerAsciiCopy(entry);
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return pattern::LowerAsciiCopy(e) == key; }))
      entries.push_back(std::move(entry));
  }
  if (!CheckAccount(ctx, api, file, !entries.empty())) return false;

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
      std::optional<long long> id = TermId(ctx, api, kind, name);
      if (!id) return false;
      ids->push_back(*id);
    }
  }
  std::optional<long long> author;
  if (!rule.wpauthor.empty()) {
    author = AuthorId(ctx, api, rule.wpauthor);
    if (!author) return false;
  }

  // The media library: each file once, the article's addresses rewritten to
  // the media's own.
  std::vector<Media> media;
  if (!SendMedia(ctx, api, file, title, entries, media)) return false;
  for (const Media& m : media) {
    content = pattern::ReplaceAllNoCase(content, m.entry, m.url);
    excerpt = pattern::ReplaceAllNoCase(excerpt, m.entry, m.url);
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
  if (!answer.reached && !answer.tooLarge) {
    if (ctx.progress && !answer.sent) ctx.progress->NotDelivered();
    if (!ctx.state.StopRequested()) {
      Red(ctx, "错误：WordPress网站对文章发布没有应答（原因：" + answer.cause + "）");
      Green(ctx, "提示：请到WordPress后台核对文章是否已发布；运行已停止，其余文章留在队列中");
      ctx.state.RequestStop();
    }
    return false;
  }
  // WordPress's own refusal: a 4xx (not 429, which a limiter in front of it
  // answers, nor a redirect) says the post was not made.
  if (answer.fault == WordPressFault::kRefused && answer.status >= 400 && answer.status < 500) {
    if (ctx.progress) ctx.progress->Refused();
    Refusal(ctx, api, answer, "发布文章");
    return false;
  }
  // Posted only when the site answers with the post it made: a JSON object
  // with an integer id above 0 (WordPress numbers its posts from 1; 0 is
  // what its failed insert returns). Any other answer (a 200 page of a
  // firewall, a 5xx after WordPress may have inserted it, a redirect, an
  // answer too large to read) leaves the post in doubt: the mark before the
  // post stands.
  std::optional<long long> id =
      answer.Ok() && answer.value.is_object() ? net::JsonInteger(answer.value, "id") : std::nullopt;
  const bool bad_number = id && *id <= 0;
  if (bad_number) id.reset();
  if (!id) {
    std::string why;
    switch (answer.fault) {
      case WordPressFault::kNone:
        why = std::string(bad_number ? "应答中的文章编号不是正整数" : "应答中没有整数的文章编号") + "（id：" +
              api.Quote(net::JsonForLog(net::JsonMember(answer.value, "id")), 80) + "）";
        break;
      case WordPressFault::kTooLarge: why = answer.cause; break;
      case WordPressFault::kRedirected: why = "请求被重定向到" + answer.redirect; break;
      case WordPressFault::kUnavailable: why = "网站暂时不可用" + RetryText(answer); break;
      case WordPressFault::kNotJson:
        why = "应答不是WordPress接口的JSON" + (answer.jsonError.empty() ? "" : "：" + answer.jsonError);
        break;
      default: why = "应答不是发布成功的结果"; break;
    }
    Red(ctx, "错误：WordPress网站对文章发布的应答不能确认文章已发布（" + StatusText(answer) + "，" + why + "）");
    Green(ctx, "提示：请到WordPress后台核对文章是否已发布");
    if (answer.fault != WordPressFault::kUnavailable && !ctx.state.StopRequested()) {
      Green(ctx, "提示：运行已停止，其余文章留在队列中");
      ctx.state.RequestStop();
    }
    return false;
  }
  if (ctx.progress && !ctx.progress->Posted()) return false;
  ctx.log.Write(Pane::kWork, "状态：文章发布完成", Colour::kBlack);
  Green(ctx, "提示：WordPress文章编号" + std::to_string(*id) + "：" +
                 api.AddressForReading(net::JsonText(answer.value, "link")));
  AttachMedia(ctx, api, media, *id);
  if (ctx.delete_sent_files) {
    for (const Media& m : media) {
      std::error_code error;
      if (!std::filesystem::remove(m.path, error) && error)
        ctx.log.Write(Pane::kWork, "警告：无法删除本地文件" + api.Quote(m.path) + "（" + error.message() + "）",
                      Colour::kPurple);
    }
  }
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
  const std::string status = StatusText(me);
  switch (me.fault) {
    case WordPressFault::kNoAnswer:
      result.text = "无法连接网站" + site + "（原因：" + me.cause + "）";
      return result;
    case WordPressFault::kTooLarge:
      result.text = "网站" + site + "的" + me.cause;
      return result;
    case WordPressFault::kRedirected:
      result.text = "对网站" + site + "的请求被重定向到" + me.redirect + "（" + status +
                    "），未检查登录\n请在发布规则中填写网站的实际地址（重定向之后的地址）";
      return result;
    case WordPressFault::kUnavailable:
      result.text = "网站" + site + "暂时不可用（" + status + RetryText(me) + "），请稍后再试";
      return result;
    default:
      break;
  }
  if (me.status == 401) {
    result.outcome = WordPressTest::kLogin;
    result.text = "网站" + site + "拒绝登录：用户名或应用程序密码不正确（" + api.Said(me) +
                  "）\n请在WordPress后台“用户-个人资料-应用程序密码”中生成应用程序密码";
    return result;
  }
  if (!me.json) {
    if (!me.jsonError.empty() && me.Header("Content-Type").find("json") != std::string::npos)
      result.text = "网站" + site + "的应答不是有效的JSON（" + status + "：" + me.jsonError + "）";
    else
      result.text = site + "不是WordPress网站，或其REST API已关闭（" + status + "）";
    return result;
  }
  if (!me.Ok() || !me.value.is_object()) {
    result.outcome = me.status == 403 ? WordPressTest::kRights : WordPressTest::kLogin;
    result.text = "网站拒绝了登录检查（" + status + "：" + api.Said(me) + "）";
    return result;
  }
  std::vector<std::string> roles;
  if (const net::Json* list = net::JsonMember(me.value, "roles"); list && list->is_array())
    for (const auto& r : *list)
      if (r.is_string()) roles.push_back(api.Quote(r.get<std::string>(), 60));
  const std::string who =
      "用户“" + UserName(api, me.value) + "”（角色：" + (roles.empty() ? "无" : Joined(roles, "、")) + "）";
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
