/*
 * Fetches an article's pages and adds their text to the file record. CollectArticlePages walks a
 * chain of levels named in pagesname, fetching each level's page from the address found on the
 * page before. CollectContentPages then extends the content level's text with further pages,
 * either found as links on each fetched page (subpageflag 1) or built from a numbered range
 * (subpageflag 2). Each page is appended after a separator, under a byte cap and a page cap.
 * Failures are logged in red with a green hint: a false return fails the step, while running out
 * of pages returns true.
 */
#include "collect/article_pages.h"

#include <algorithm>

#include "collect/list_collect.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "pattern/html_text.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_helpers.h"
#include "pattern/url.h"

namespace kestrin::collect {

using run::Colour;
using run::Pane;

namespace {

// Placeholders in rules and compositions: <%fileid%> marks the captured address part, and
// <%content%> marks the captured region.
constexpr std::string_view kFileId = "<%fileid%>";
constexpr std::string_view kContent = "<%content%>";

bool Blank(std::string_view text) { return pattern::TrimBlanks(text).empty(); }

// FindText reports 0 for no match, so any other value means the part was found.
bool Has(std::string_view text, std::string_view part) { return pattern::FindText(part, text, false) != 0; }

// Returns false so that a caller can return it directly as a failed step.
bool ConfigError(run::LogSink& log, std::string_view error, std::string_view hint) {
  Work(log, error, Colour::kRed);
  Work(log, hint, Colour::kGreen);
  return false;
}

net::PageRequest RequestFor(const storage::TRDataCj& cj, const std::string& address,
                            const std::string& referer) {
  net::PageRequest request;
  request.url = address;
  request.referer = referer;
  request.cookie = cj.lgcookies;
  request.acceptGzip = cj.Compresspage;
  request.prepareUrl = cj.isurlencode;
  request.accessdelay = cj.accessdelay;
  request.render = RenderWishOf(cj, cj.renderpage);
  return request;
}

// The charset is copied into the closure, so the decoder does not refer back to cj.
std::function<std::string(const std::string&)> DecoderFor(const storage::TRDataCj& cj) {
  const int charset = cj.charset;
  return [charset](const std::string& body) { return pattern::DecodePage(body, charset); };
}

// Without ignore_case the match is exact. With it, a page counts when it has the same length as
// address and FindText finds address at position 1, so the whole address must match under
// FindText's comparison.
bool Holds(const std::vector<std::string>& pages, std::string_view address, bool ignore_case) {
  return std::any_of(pages.begin(), pages.end(), [&](const std::string& p) {
    if (!ignore_case) return p == address;
    return p.size() == address.size() && pattern::FindText(address, p, false) == 1;
  });
}

// Callers check that contentlevel lies within pagecode before calling.
void AppendPage(storage::TRDataFile& file, std::string_view text) {
  std::string& code = file.pagecode[static_cast<std::size_t>(file.contentlevel)];
  code.append(pattern::kPageSeparator);
  code.append(text);
}

}  // namespace

// ------------------------------------------------------- CollectArticlePages

bool ContentPagesKeepFirstOnly(const storage::TRDataCj& cj) {
  // True only when content pagination is on (subpageflag 1 or 2) and the body item is single, not
  // multi, with <%content%> in its rule.
  if (cj.subpageflag != 1 && cj.subpageflag != 2) return false;
  const storage::TRParaItem body = storage::MakeParaItem(storage::kItemBody, cj, storage::TRDataPost{});
  return !body.ismulti && Has(body.rule, "<%content%>");
}

bool CollectArticlePages(run::ArticleStepData& data, net::HttpClient& client) {
  storage::TRDataFile& file = data.file;
  const storage::TRDataCj& cj = file.cj;
  run::LogSink& log = data.ctx.log;
  // Each line of pagesname names one level, and level k's page lands in pageurl[k] and
  // pagecode[k]. Both vectors are therefore grown to n+1, and slot 0 is left as it is.
  const std::vector<std::string> names = storage::SplitLines(cj.pagesname);
  const std::size_t n = names.size();
  if (n == 0) return true;
  if (file.pageurl.size() < n + 1) file.pageurl.resize(n + 1);
  if (file.pagecode.size() < n + 1) file.pagecode.resize(n + 1);

  std::string address = file.link;
  for (std::size_t k = 1; k <= n; ++k) {
    Work(log, "执行：开始采集页面从" + net::AddressForLog(address));
    file.pageurl[k] = address;
    std::string text;
    // Each level's page is fetched with its own address as the referer.
    net::FetchOutcome outcome =
        net::FetchWithHijackCheck(client, RequestFor(cj, address, address), DecoderFor(cj), text);
    if (outcome == net::FetchOutcome::kStopped) return false;
    // An error status is a page that could not be had: its error page is no
    // article.
    const bool httpError = outcome == net::FetchOutcome::kOk && client.LastEnd() == net::HttpEnd::kHttpError;
    if (outcome == net::FetchOutcome::kFailed || httpError) {
      Work(log, httpError ? "错误：访问采集页网址失败！（" + client.LastCause() + "）" : "错误：访问采集页网址失败！",
           Colour::kRed);
      Work(log, "提示：请使用采集规则-列表设置中的测试工具检查列表分析规则以及文章网址合成栏！", Colour::kGreen);
      return false;
    }
    if (text.empty()) {
      Work(log, "错误：采集结果为空！", Colour::kRed);
      Work(log, "提示：请检查采集的目标网址是否能正常访问", Colour::kGreen);
      return false;
    }
    file.pagecode[k] = std::move(text);
    Section(log, Pane::kSource, ">>" + address + "页面源文件:", file.pagecode[k]);
    Work(log, "状态：采集页面完成");
    // The last level needs no next address.
    if (k == n) break;

    // The next level's address, found on this page.
    const std::string name = storage::TrimText(names[k - 1]);
    // The rule for the next address is the block named after this level in pagesrule. Its
    // composition is the block of the same name in pagesurl.
    const std::string rule = pattern::GetBlock(name, cj.pagesrule);
    std::string captured;
    if (Has(rule, kFileId)) {
      captured = storage::TrimText(
          pattern::RegexMatchFirst(pattern::CompileRule(rule, {kFileId}), file.pagecode[k], true));
      // A match that hit the regex limit fails the step, rather than being read as no match.
      if (pattern::LastMatchHitLimit()) {
        MatchLimitLine(log, "下级页面网址规则");
        return false;
      }
    }
    if (captured.empty()) {
      Work(log, "错误：获取下级采集页面网址失败！", Colour::kRed);
      Work(log, "提示：请检查采集规则-采集页设置中各采集页的下级页面网址规则及合成", Colour::kGreen);
      return false;
    }
    Section(log, Pane::kAnalysis, ">>下级页面地址:", captured);
    const std::string composition = storage::TrimText(pattern::GetBlock(name, cj.pagesurl));
    // With composition "show.asp?id=<%fileid%>" and captured "42", the next address is
    // "show.asp?id=42", then resolved against the current page's address. A blank composition uses
    // the capture as it is.
    std::string next = composition.empty() ? captured : pattern::ReplaceAllNoCase(composition, kFileId, captured);
    next = pattern::JoinToBase(address, next);
    Section(log, Pane::kAnalysis, ">>下级页面网址合成:", next);
    address = std::move(next);
  }
  return true;
}

// ---------------------------------------------------------- FetchContentPage

std::string FetchContentPage(run::ArticleStepData& data, net::HttpClient& client, const std::string& address,
                             const std::string& referer, bool logic_mode) {
  const storage::TRDataCj& cj = data.file.cj;
  run::LogSink& log = data.ctx.log;
  // Every failure returns an empty string, which callers take as the end of pagination.
  if (data.ctx.state.StopRequested()) return {};
  std::string text;
  // The start line is logged through the callback given to FetchWithHijackCheck.
  net::FetchOutcome outcome = net::FetchWithHijackCheck(
      client, RequestFor(cj, address, referer), DecoderFor(cj), text, {},
      [&](int) { Work(log, "执行：开始采集分页从" + net::AddressForLog(address)); });
  if (outcome == net::FetchOutcome::kStopped) return {};
  if (outcome == net::FetchOutcome::kFailed) {
    Work(log, "提示：未访问到分页网址，请检查分页网址是否正确");
    return {};
  }
  if (client.LastEnd() == net::HttpEnd::kHttpError) {
    // An error page is no content page.
    Work(log, "提示：未访问到分页网址，请检查分页网址是否正确（" + client.LastCause() + "）");
    return {};
  }
  // In logic mode the text is logged and returned even when empty. In collect mode an empty body
  // is reported as no source.
  if (logic_mode || !text.empty()) {
    Section(log, Pane::kSource, ">>分页" + address + "源文件:", text);
    Work(log, "状态：分页采集完成");
    return text;
  }
  Work(log, "提示：未取得分页网页源码");
  return {};
}

// ------------------------------------------------------------- FindPageLinks

bool FindPageLinks(const storage::TRDataFile& file, run::LogSink& log, std::string_view text,
                   std::vector<std::string>& pages) {
  const storage::TRDataCj& cj = file.cj;
  // pages.front() is the base that found links are resolved against, so an empty list does
  // nothing.
  if (pages.empty()) return true;
  std::string region;
  // With a region rule, links are looked for only inside its <%content%> capture. No region means
  // no new links, not a failure.
  if (!Blank(cj.RLpage)) {
    region = pattern::RegexMatchFirst(pattern::CompileRule(cj.RLpage, {kContent}, true), text, true);
    if (pattern::LastMatchHitLimit()) {
      MatchLimitLine(log, "分页区域规则");
      return false;
    }
    if (Blank(region)) {
      Work(log, "提示：正文分页-分析分页区域无匹配");
      return true;
    }
    Section(log, Pane::kAnalysis, ">>分页区域分析结果：", region);
    text = region;
  }
  std::string links = pattern::RegexMatchAll(pattern::CompileRule(cj.RLpageurl, {kFileId}, true), text, "\r\n", true);
  if (pattern::LastMatchHitLimit()) {
    MatchLimitLine(log, "分页链接规则");
    return false;
  }
  if (Blank(links)) {
    Work(log, "提示：正文分页-分析分页链接无匹配");
    return true;
  }
  Section(log, Pane::kAnalysis, ">>分页链接分析结果：", links);
  const std::string first = pages.front();
  for (const std::string& line : storage::SplitLines(links)) {
    std::string link = storage::TrimText(line);
    if (link.empty()) continue;
    // URLpage replaces its first <%fileid%> with the link. The result is added unless an address
    // that matches ignoring case is already listed, which stops links repeated on every page from
    // being fetched again.
    if (!Blank(cj.URLpage)) link = ReplaceFirstNoCase(cj.URLpage, kFileId, link);
    link = pattern::JoinToBase(first, link);
    if (!Holds(pages, link, true)) pages.push_back(std::move(link));
  }
  return true;
}

// -------------------------------------------------------- BuildLogicPageUrls

void BuildLogicPageUrls(const storage::TRDataFile& file, run::LogSink& log, std::vector<std::string>& pages) {
  const storage::TRDataCj& cj = file.cj;
  if (pages.empty()) return;
  const std::string first = pages.front();
  // subpageRL2 takes the varying part of the first page's address. That part goes into subpageurl2
  // together with each page number.
  std::string part = pattern::RegexMatchFirst(pattern::CompileRule(cj.subpageRL2, {kFileId}), first, true);
  if (Blank(part)) {
    Work(log, "警告：分页网址分解结果为空！", Colour::kPurple);
    return;
  }
  Section(log, Pane::kAnalysis, ">>分页网址分解结果：", part);
  std::optional<long long> s = ReadInteger(cj.subpagestart);
  if (!s) {
    Work(log, "错误：正文分页-逻辑方式中分页增量起始编号必须为数字", Colour::kRed);
    return;
  }
  std::optional<long long> e = ReadInteger(cj.subpageend);
  if (!e) {
    Work(log, "错误：正文分页-逻辑方式中分页增量结束编号必须为数字", Colour::kRed);
    return;
  }
  const long long lo = std::min(*s, *e), hi = std::max(*s, *e);
  const long long step = cj.subpagestep;

  auto add = [&](const std::string& number) {
    std::string address = pattern::ReplaceAllNoCase(cj.subpageurl2, kFileId, part);
    address = pattern::ReplaceAllNoCase(address, "<%step%>", number);
    address = pattern::JoinToBase(first, address);
    if (!Holds(pages, address, false)) pages.push_back(std::move(address));
  };
  // The first number is subpagestart as written, so its padding is kept.
  std::string number = cj.subpagestart;
  long long b = *s;
  // Example: start "1", end "3", step 1. Page 1 is added, then b becomes 2 and 1<2<3, so page 2 is
  // added. Then b becomes 3, whose text equals subpageend, so page 3 is added and 1<3<3 fails. A
  // step that jumps over the end, as 1 to 4 by 2, gives 1 and 3 only. Equal start and end add one
  // page and stop.
  while (pages.size() <= kMaxContentPages) {
    add(number);
    bool overflow = false;
    if (*s < *e) {
      overflow = __builtin_add_overflow(b, step, &b);
      number = ZeroPadded(b, cj.subpagestart.size());
    } else if (*s > *e) {
      overflow = __builtin_sub_overflow(b, step, &b);
      number = ZeroPadded(b, cj.subpageend.size());
    }
    if (overflow) break;
    // The end is added here only when its padded text equals subpageend exactly, because the range
    // test below excludes both bounds.
    if (number == cj.subpageend) add(number);
    if (!(lo < b && b < hi)) break;
  }
  Section(log, Pane::kAnalysis, ">>分页网址合成结果:", JoinLines(pages));
}

// ------------------------------------------------------- CollectContentPages

bool CollectContentPages(run::ArticleStepData& data, net::HttpClient& client, std::size_t max_bytes) {
  storage::TRDataFile& file = data.file;
  const storage::TRDataCj& cj = file.cj;
  run::LogSink& log = data.ctx.log;
  run::RunState& state = data.ctx.state;
  // Pagination off, or a content level outside the page vectors, leaves the article as it is and
  // counts as success.
  if (cj.subpageflag != 1 && cj.subpageflag != 2) return true;
  if (file.contentlevel < 0 || static_cast<std::size_t>(file.contentlevel) >= file.pagecode.size() ||
      static_cast<std::size_t>(file.contentlevel) >= file.pageurl.size())
    return true;
  const std::size_t level = static_cast<std::size_t>(file.contentlevel);
  std::vector<std::string> pages{file.pageurl[level]};
  // The bytes of all the article's pages so far; a page that would pass the
  // cap ends the collection with the pages before it.
  std::size_t total = 0;
  for (const std::string& code : file.pagecode) total += code.size();
  auto append = [&](std::string_view text) {
    // The room left is floored at 0, so a total already over the cap cannot wrap the unsigned
    // subtraction. With max_bytes 1000 and total 900, a 150-byte page plus its separator exceeds
    // the 100 left and is refused.
    if (text.size() + pattern::kPageSeparator.size() > max_bytes - std::min(total, max_bytes)) {
      Work(log, "警告：文章网页总量超过" + std::to_string(max_bytes) + "字节，不再采集后续分页", Colour::kPurple);
      return false;
    }
    total += text.size() + pattern::kPageSeparator.size();
    AppendPage(file, text);
    return true;
  };

  if (cj.subpageflag == 1) {
    if (!Blank(cj.RLpage) && !Has(cj.RLpage, kContent))
      return ConfigError(log, "错误：正文分页-采集方式中分页区域规则无效",
                         "提示：请检查采集规则-正文分页-采集方式中的分页区域规则");
    if (Blank(cj.RLpageurl) || !Has(cj.RLpageurl, kFileId))
      return ConfigError(log, "错误：正文分页-采集方式中分页链接规则未填或无效",
                         "提示：请检查采集规则-正文分页-采集方式中的分页链接规则");
    if (!Blank(cj.URLpage) && !Has(cj.URLpage, kFileId))
      return ConfigError(log, "错误：正文分页-采集方式中分页网址合成无效",
                         "提示：请检查采集规则-正文分页-采集方式中的分页网址合成栏");

    // Each page fetched is searched for further page links; pages are taken
    // in the order their addresses were first found.
    std::string text = file.pagecode[level];
    // i is the next page to fetch. Links are first looked for on the last fetched text, so links
    // found on page i-1 can extend the list before i is checked against its end. Each page's
    // referer is the page before it.
    for (std::size_t i = 1;; ++i) {
      if (state.StopRequested()) return false;
      if (!FindPageLinks(file, log, text, pages)) return false;
      if (i >= pages.size()) return true;
      if (i > kMaxContentPages) {
        Work(log, "警告：分页数超过" + std::to_string(kMaxContentPages) + "，不再采集后续分页", Colour::kPurple);
        return true;
      }
      if (state.StopRequested()) return false;
      text = FetchContentPage(data, client, pages[i], pages[i - 1], false);
      // An empty fetch ends pagination with the pages so far and still counts as success; only a
      // stop request or a regex limit fails the step.
      if (text.empty()) return true;
      if (!append(text)) return true;
    }
  }

  if (Blank(cj.subpageRL2) || !Has(cj.subpageRL2, kFileId))
    return ConfigError(log, "错误：正文分页-逻辑方式中当前网址分解规则未填或无效",
                       "提示：请检查采集规则-正文分页-逻辑方式中的当前网址分解栏");
  if (cj.subpagestart.empty())
    return ConfigError(log, "错误：正文分页-逻辑方式中分页增量起始编号未填",
                       "提示：请检查采集规则-正文分页-逻辑方式中的分页增量起始编号栏");
  if (cj.subpageend.empty())
    return ConfigError(log, "错误：正文分页-逻辑方式中分页增量结束编号未填",
                       "提示：请检查采集规则-正文分页-逻辑方式中的分页增量结束编号栏");
  if (cj.subpageurl2.empty() || !Has(cj.subpageurl2, kFileId))
    return ConfigError(log, "错误：正文分页-逻辑方式中分页网址合成规则未填或无效",
                       "提示：请检查采集规则-正文分页-逻辑方式中的分页网址合成栏");

  BuildLogicPageUrls(file, log, pages);
  // Fewer than two pages means nothing beyond the first page was built.
  if (pages.size() < 2) return true;
  for (std::size_t i = 1; i < pages.size(); ++i) {
    if (state.StopRequested()) return false;
    std::string text = FetchContentPage(data, client, pages[i], pages[i - 1], true);
    if (text.empty()) return true;
    // A page must contain subpagecode to count, so an empty subpagecode ends pagination at the
    // first built page.
    if (cj.subpagecode.empty() || !Has(text, cj.subpagecode)) {
      Work(log, "提示：非有效分页");
      return true;
    }
    if (!append(text)) return true;
    // When subpageendcode is set, a page without it is taken as the last page, after it has been
    // appended.
    if (!Blank(cj.subpageendcode) && !Has(text, cj.subpageendcode)) {
      Work(log, "提示：已到达尾页");
      return true;
    }
  }
  return true;
}

}  // namespace kestrin::collect
