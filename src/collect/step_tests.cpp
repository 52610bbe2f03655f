/*
 * Runs one step test of a collection rule. The offline tests ask the user to paste a page, an
 * address or some text and apply a single rule to it. The list stages instead fetch the rule's
 * list page online and repeat a run's list step up to the chosen stage. Test holds the input, the
 * io callbacks and the online handles for one run; each stage method either ends early with a
 * message or a red line, or writes a blue heading, its value and a separator. Composite tests call
 * the test before them and continue only on kResult, so a chain stops at its first failing link.
 * RunStepTest brackets every test between BeginWork and EndWork on the run state.
 */
#include "collect/step_tests.h"

#include <algorithm>
#include <cstdlib>

#include "collect/article_pages.h"
#include "collect/list_collect.h"
#include "collect/step_log.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "pattern/html_text.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/records.h"

namespace kestrin::collect {

namespace {

constexpr std::string_view kContent = "<%content%>";
constexpr std::string_view kFileId = "<%fileid%>";
constexpr std::string_view kTitle = "<%title%>";
constexpr std::string_view kLitpic = "<%litpic%>";
constexpr std::string_view kStep = "<%step%>";
constexpr const char* kNoData = "无数据";
constexpr const char* kNoSource = "没有输入用于测试的网页源文件";

// True when nothing but blanks is left after trimming, so a rule made only of spaces counts as
// missing.
bool Blank(std::string_view text) { return storage::TrimText(text).empty(); }
// Checks whether the rule contains the marker, going by a nonzero answer from FindText.
bool HasMarker(std::string_view rule, std::string_view marker) {
  return pattern::FindText(marker, rule, false) != 0;
}
// Wraps a name in full-width quotation marks for the messages and headings.
std::string Quoted(const std::string& name) { return "“" + name + "”"; }

// One test's run: the io and the writing rules around it.
class Test {
 public:
  // Keeps references only, so the input, io and online handles must outlive the Test; RunStepTest
  // builds it as a temporary inside the call.
  Test(const StepTestInput& in, StepTestIo& io, const StepOnline& online)
      : in_(in), io_(io), online_(online) {}

  StepOutcome Run();

 private:
  // ---- output
  void Line(std::string text, StepColour colour) {
    // Lines are dropped unless a run state exists and is busy and a line callback is set, so
    // nothing is written before BeginWork or after EndWork.
    if (!io_.state || !io_.state->Busy() || !io_.line) return;
    io_.line(StepLine{std::move(text), colour});
  }
  void Separator() { Line(StepSeparator(), StepColour::kGreen); }
  void Dash() { Line(StepDash(), StepColour::kGreen); }
  StepEnd Red(std::string text) {
    Line(std::move(text), StepColour::kRed);
    return StepEnd::kError;
  }
  // Reports through the message callback instead of the output lines, and still ends the test as
  // an error even when no callback is set.
  StepEnd Message(const std::string& text) {
    if (io_.message) io_.message(text);
    return StepEnd::kError;
  }
  // A heading, the value (or "无数据") and the separator.
  StepEnd Result(std::string heading, const std::string& value) {
    Line(std::move(heading), StepColour::kBlue);
    Line(value.empty() ? kNoData : value, StepColour::kBlack);
    Separator();
    // An empty value ends as kEmpty, which the composite tests treat like any other end that is
    // not kResult and stop on.
    return value.empty() ? StepEnd::kEmpty : StepEnd::kResult;
  }
  // Asks for the input; the trimmed text, or the end of the test.
  std::optional<std::string> Ask(const std::string& caption, const char* missing, StepEnd* end) {
    // No ask callback, or a declined prompt, counts as a cancel; a blank answer is an error
    // reported with the `missing` message instead.
    std::optional<std::string> input = io_.ask ? io_.ask(caption) : std::nullopt;
    if (!input) {
      *end = StepEnd::kCancelled;
      return std::nullopt;
    }
    std::string text = storage::TrimText(*input);
    if (text.empty()) {
      *end = Message(missing);
      return std::nullopt;
    }
    return text;
  }
  // Only a stop request counts; with no run state the test never stops.
  bool Stopped() const { return io_.state && io_.state->StopRequested(); }

  // ---- offline tests; each answers how it ended and its value
  StepEnd DataItem();
  StepEnd SubPageAddress(std::string* address);
  StepEnd SubPageCompose();
  StepEnd PageArea(std::string* area);
  StepEnd PageLinks(std::string* links);
  StepEnd PageCompose();
  StepEnd UrlDecompose(std::string* address);
  StepEnd LogicalCompose();
  StepEnd TidyGroup(int* bad_row);
  // ---- online
  StepEnd Online(StepStage last);

  const StepTestInput& in_;
  StepTestIo& io_;
  const StepOnline& online_;
};

StepOutcome Test::Run() {
  StepOutcome outcome;
  switch (in_.stage) {
    case StepStage::kListArea:
    case StepStage::kListAnalysis:
    // The three list stages share one online run, which stops after the chosen stage.
    case StepStage::kListCompose: outcome.end = Online(in_.stage); break;
    case StepStage::kDataItem: outcome.end = DataItem(); break;
    case StepStage::kSubPageAddress: {
      std::string address;
      outcome.end = SubPageAddress(&address);
      break;
    }
    case StepStage::kSubPageCompose: outcome.end = SubPageCompose(); break;
    case StepStage::kPageArea: {
      std::string area;
      outcome.end = PageArea(&area);
      break;
    }
    case StepStage::kPageLinks: {
      std::string links;
      outcome.end = PageLinks(&links);
      break;
    }
    case StepStage::kPageCompose: outcome.end = PageCompose(); break;
    case StepStage::kUrlDecompose: {
      std::string address;
      outcome.end = UrlDecompose(&address);
      break;
    }
    case StepStage::kLogicalCompose: outcome.end = LogicalCompose(); break;
    // Only the tidy test reports a row: the 1-based number of the first rule whose original text
    // is empty.
    case StepStage::kTidyGroup: outcome.end = TidyGroup(&outcome.bad_row); break;
  }
  // Every test that works on content pages (area, links, composition, address split, logical
  // composition) gets the keep-first note; the sub-page and data item tests do not.
  const bool content_pages = in_.stage == StepStage::kPageArea || in_.stage == StepStage::kPageLinks ||
                             in_.stage == StepStage::kPageCompose || in_.stage == StepStage::kUrlDecompose ||
                             in_.stage == StepStage::kLogicalCompose;
  if (content_pages && in_.content_keeps_first && outcome.end == StepEnd::kResult)
    Line(std::string(">>") + kContentPagesKeepFirstOnly, StepColour::kPurple);
  // A stop request turns kResult or kEmpty into kStopped; cancelled and error ends keep their own
  // end.
  if (Stopped() && outcome.end != StepEnd::kCancelled && outcome.end != StepEnd::kError)
    outcome.end = StepEnd::kStopped;
  return outcome;
}

// ------------------------------------------------------------ data item

StepEnd Test::DataItem() {
  const std::string name = storage::TrimText(in_.item_name);
  if (name.empty()) return Message("请选择需要测试的数据项");
  if (Blank(in_.item_pattern)) return Message(Quoted(name) + "数据项无采集规则，不采集本数据项");
  // Without the content marker the rule is used as a fixed value, so there is nothing to match,
  // and the test succeeds at once without asking for a page.
  if (!HasMarker(in_.item_pattern, kContent)) {
    Line(">>警告：" + Quoted(name) + "数据项的采集规则无项目内容标记，规则内容作为数据项固定值",
         StepColour::kPurple);
    return StepEnd::kResult;
  }
  StepEnd end = StepEnd::kResult;
  std::optional<std::string> page = Ask("请在下栏粘贴" + Quoted(name) + "数据项所在网页的源文件", kNoSource, &end);
  if (!page) return end;
  // The content marker becomes the capture. With item_multiple every match is joined by the
  // "#-0-#" separator line; otherwise the first match alone is the value.
  const std::string compiled = pattern::CompileRule(in_.item_pattern, {kContent});
  std::string value = in_.item_multiple ? pattern::RegexMatchAll(compiled, *page, "\r\n#-0-#\r\n", true)
                                        : pattern::RegexMatchFirst(compiled, *page, true);
  return Result(">>" + Quoted(name) + "数据项：", value);
}

// ------------------------------------------------------------ sub-pages

StepEnd Test::SubPageAddress(std::string* address) {
  const std::string page = storage::TrimText(in_.page_name);
  if (page.empty()) return Message("请选择需要测试的页面");
  if (Blank(in_.page_rule)) return Message(Quoted(page) + "无下级页面网址规则");
  // A rule without the page address marker can capture nothing, so it ends as a red error rather
  // than as a message.
  if (!HasMarker(in_.page_rule, kFileId))
    return Red(">>错误：" + Quoted(page) + "的下级页面网址规则无页面地址标记，规则无效");
  StepEnd end = StepEnd::kResult;
  std::optional<std::string> source = Ask("请在下栏粘贴" + Quoted(page) + "的网页源文件", kNoSource, &end);
  if (!source) return end;
  *address = pattern::RegexMatchFirst(pattern::CompileRule(in_.page_rule, {kFileId}), *source, true);
  return Result(">>" + Quoted(page) + "的下级页面网址页面地址（<%fileid%>）：", *address);
}

StepEnd Test::SubPageCompose() {
  std::string address;
  // Composition needs the captured address, so the address test runs first, and its end is
  // returned unless it produced a value.
  StepEnd end = SubPageAddress(&address);
  if (end != StepEnd::kResult) return end;
  const std::string page = storage::TrimText(in_.page_name);
  if (Blank(in_.page_compose)) return Message(Quoted(page) + "无下级页面网址合成规则");
  if (!HasMarker(in_.page_compose, kFileId))
    return Red(">>错误：" + Quoted(page) + "的下级页面网址合成规则无页面地址标记，规则无效");
  // Every page address marker in the trimmed composition rule is replaced by the captured address,
  // with ASCII case ignored.
  return Result(">>" + Quoted(page) + "的下级页面网址合成结果：",
                pattern::ReplaceAllNoCase(storage::TrimText(in_.page_compose), kFileId, address));
}

// ------------------------------------------------------------ content pages

StepEnd Test::PageArea(std::string* area) {
  if (Blank(in_.RLpage)) return Message("未填写分页区域规则");
  if (!HasMarker(in_.RLpage, kContent)) return Red(">>错误：分页区域规则无区域标记，规则无效");
  StepEnd end = StepEnd::kResult;
  std::optional<std::string> source = Ask("请在下栏粘贴正文数据项所在网页的源文件", kNoSource, &end);
  if (!source) return end;
  *area = pattern::RegexMatchFirst(pattern::CompileRule(in_.RLpage, {kContent}, true), *source, true);
  return Result(">>分页区域（<%content%>）：", *area);
}

StepEnd Test::PageLinks(std::string* links) {
  std::string area;
  // Links are sought only inside the area the area test cut, and each match goes on its own CR LF
  // line.
  StepEnd end = PageArea(&area);
  if (end != StepEnd::kResult) return end;
  if (Blank(in_.RLpageurl)) return Message("未填写分页链接规则");
  if (!HasMarker(in_.RLpageurl, kFileId)) return Red(">>错误：分页链接规则无分页地址标记，规则无效");
  *links = pattern::RegexMatchAll(pattern::CompileRule(in_.RLpageurl, {kFileId}, true), area, "\r\n", true);
  return Result(">>分页地址（<%fileid%>）：", *links);
}

StepEnd Test::PageCompose() {
  std::string links;
  StepEnd end = PageLinks(&links);
  if (end != StepEnd::kResult) return end;
  // A run completes relative page links against the article's address
  // without a rule: the rule is needed only for other addresses.
  if (Blank(in_.URLpage))
    return Message("未填写分页网址合成规则。不填也可以：运行时相对的分页地址会按文章网址自动补全为完整网址");
  if (!HasMarker(in_.URLpage, kFileId)) return Red(">>错误：分页网址合成规则无分页地址标记，规则无效");
  std::vector<std::string> composed;
  // Blank link lines are skipped. Each remaining link is trimmed and put in place of every page
  // address marker, so three links give three addresses.
  for (const std::string& link : storage::SplitLines(links))
    if (!Blank(link))
      composed.push_back(pattern::ReplaceAllNoCase(storage::TrimText(in_.URLpage), kFileId, storage::TrimText(link)));
  return Result(">>分页网址合成结果：", JoinLines(composed));
}

StepEnd Test::UrlDecompose(std::string* address) {
  if (Blank(in_.subpageRL2)) return Message("未填写网址分解规则");
  if (!HasMarker(in_.subpageRL2, kFileId)) return Red(">>错误：网址分解规则无分页地址标记，规则无效");
  StepEnd end = StepEnd::kResult;
  // The split rule is applied to an address the user pastes, not to a page source.
  std::optional<std::string> url = Ask("请在下栏粘贴正文数据项所在网页的网址", "没有输入用于测试的网址", &end);
  if (!url) return end;
  *address = pattern::RegexMatchFirst(pattern::CompileRule(in_.subpageRL2, {kFileId}), *url, true);
  return Result(">>网址分解分页地址（<%fileid%>）：", *address);
}

StepEnd Test::LogicalCompose() {
  std::string address;
  StepEnd end = UrlDecompose(&address);
  // The split address is needed first. Then start, end and step are each checked, first for being
  // present and then for being a whole number, in that order, so the first problem found is the
  // one reported.
  if (end != StepEnd::kResult) return end;
  const std::string start_text = storage::TrimText(in_.subpagestart);
  const std::string end_text = storage::TrimText(in_.subpageend);
  const std::string step_text = storage::TrimText(in_.subpagestep);
  if (start_text.empty()) return Message("未填写分页增量起始编号");
  std::optional<long long> start = ReadInteger(start_text);
  if (!start) return Message("分页增量起始编号必须为数字");
  if (end_text.empty()) return Message("未填写分页增量结束编号");
  std::optional<long long> last = ReadInteger(end_text);
  if (!last) return Message("分页增量结束编号必须为数字");
  if (step_text.empty()) return Message("未填写分页增量步长");
  std::optional<long long> step = ReadInteger(step_text);
  if (!step) return Message("分页增量步长必须为数字");
  if (Blank(in_.subpageurl2)) return Message("未填写分页网址合成规则");
  if (!HasMarker(in_.subpageurl2, kFileId)) return Red(">>错误：分页网址合成规则无分页地址标记，规则无效");
  bool capped = false;
  // The texts go in with the numbers so the first page keeps the start text as written and later
  // numbers are padded. At most kMaxLogicalPages pages are made, and capped tells whether more
  // would have followed.
  std::vector<std::string> pages = ComposeLogicalPages(storage::TrimText(in_.subpageurl2), address, start_text,
                                                       *start, end_text, *last, *step, kMaxLogicalPages, &capped);
  if (capped)
    Line(">>警告：分页数量超过" + std::to_string(kMaxLogicalPages) + "个，只列出前" +
             std::to_string(kMaxLogicalPages) + "个",
         StepColour::kPurple);
  return Result(">>分页网址合成结果：", JoinLines(pages));
}

// ------------------------------------------------------------ tidy group

StepEnd Test::TidyGroup(int* bad_row) {
  const std::string name = storage::TrimText(in_.group_name);
  if (name.empty()) return Message("请选择整理组");
  // Every row is checked before asking for data, so a bad row is reported without a prompt;
  // bad_row is 1-based, so the third row gives 3.
  for (std::size_t i = 0; i < in_.group_rows.size(); ++i) {
    if (in_.group_rows[i].first.empty()) {
      *bad_row = static_cast<int>(i) + 1;
      return Message("原文代码不能为空，请修改第" + std::to_string(i + 1) + "条替换规则");
    }
  }
  StepEnd end = StepEnd::kResult;
  std::optional<std::string> text = Ask("请在下栏粘贴需要进行整理的测试数据", "没有输入用于测试的数据", &end);
  if (!text) return end;
  std::string result = *text;
  // Replacements apply in row order, each to the previous result, so a later row can act on an
  // earlier row's output. A stop request between rows ends the test as stopped.
  for (const auto& [old_text, new_text] : in_.group_rows) {
    if (Stopped()) return StepEnd::kStopped;
    result = pattern::ApplyReplaceRule(result, old_text, new_text);
  }
  return Result(">>" + Quoted(name) + "整理结果：", result);
}

// ------------------------------------------------------------ online

StepEnd Test::Online(StepStage last) {
  if (Stopped()) return StepEnd::kStopped;
  if (!online_.db || !online_.client) return Red(">>错误：无法访问数据库或网络，不能进行在线测试");
  storage::TRDataCj cj;
  // Loads the rule by its id written as text. A failed load ends with the loader's own error
  // message or, when it gives none, a rule-not-found line.
  storage::LoadCj(*online_.db, cj, std::to_string(in_.rule_id));
  if (!cj.loaded) return Red(">>错误：" + (cj.errmsg.empty() ? std::string("未找到该采集规则") : cj.errmsg));

  // The list address, taken as a run takes it.
  const ListUrlChoice choice = TakeNextListUrl(*online_.db, cj);
  switch (choice.error) {
    case ListUrlError::kNone: break;
    case ListUrlError::kNoAddressList: return Red(">>错误：采集规则缺少列表网址！");
    case ListUrlError::kAutoMissing: return Red(">>错误：采集规则自动列表缺少参数！");
    case ListUrlError::kNoListId: return Red(">>错误：采集规则自动列表网址错误，无列表编号标记！");
    case ListUrlError::kBadNumbers: return Red(">>错误：采集规则起始结束编号格式无效！");
  }
  const std::string& address = choice.address;
  // An address list whose first line is blank gives no error, only an empty address, which is
  // caught here.
  if (address.empty()) return Red(">>错误：未取得有效的列表网址，请检查规则设置！");
  Line(">>列表网址：", StepColour::kBlue);
  Line(address, StepColour::kBlack);
  Separator();

  // The list page, fetched and decoded as a run does. The retry lines (the
  // green work-log lines of the attempt loop) go to the main window's log;
  // the client's own lines about the request say nothing the test does not.
  net::HttpClient& client = *online_.client;
  // Forwards to the info log only work-pane lines that are not clears and are green or purple. The
  // listener captures this, so it is removed straight after the fetch, before any of the returns
  // below.
  const int listener = client.log().AddListener([this](const run::LogLine& line) {
    // Green: the retry lines; purple: the page renderer's lines.
    if (!line.clear && line.pane == run::Pane::kWork &&
        (line.colour == run::Colour::kGreen || line.colour == run::Colour::kPurple) && io_.info_log)
      io_.info_log(line.text);
  });
  // Mirrors a run's list fetch: the list address is its own referer, with the rule's cookies,
  // compression, address encoding, access delay and list rendering wish.
  net::PageRequest request;
  request.url = address;
  request.referer = address;
  request.cookie = cj.lgcookies;
  request.acceptGzip = cj.Compresspage;
  request.prepareUrl = cj.isurlencode;
  request.accessdelay = cj.accessdelay;
  request.render = RenderWishOf(cj, cj.renderlist);
  net::AttemptOptions options;
  // No retry line is written after the final attempt.
  options.retryLineAfterLast = false;
  const int charset = cj.charset;
  std::string page;
  // The fetching callback is told true before the fetch and false after it, whatever the outcome.
  if (io_.fetching) io_.fetching(true);
  // The callback decodes the raw body with the rule's charset, and the decoded text lands in page.
  const net::FetchOutcome outcome = net::FetchWithHijackCheck(
      client, request, [charset](const std::string& body) { return pattern::DecodePage(body, charset); }, page,
      options);
  if (io_.fetching) io_.fetching(false);
  client.log().RemoveListener(listener);
  // A stop, whether reported by the fetch or requested meanwhile, takes precedence over a failure.
  // A fetch that succeeds but decodes to nothing is an error of its own.
  if (outcome == net::FetchOutcome::kStopped || Stopped()) return StepEnd::kStopped;
  if (outcome == net::FetchOutcome::kFailed) return Red(">>错误：访问列表网址失败！");
  if (page.empty()) return Red(">>错误：未采集到列表网页！");
  if (request.render.on) Line(">>已渲染", StepColour::kTeal);
  Line("列表网页源文件：", StepColour::kMaroon);
  Line(page, StepColour::kBlack);
  Separator();

  // The list area, cut as a run cuts it.
  std::string area;
  // Without an area rule the whole page is the area, with a warning. Otherwise all area matches
  // are concatenated with no separator between them.
  if (Blank(cj.RLlist)) {
    Line(">>警告：未设置列表区域规则！", StepColour::kPurple);
    area = page;
  } else {
    area = pattern::RegexMatchAll(pattern::CompileRule(cj.RLlist, {kContent}), page, "", true);
    // A rule that hit the engine's match limit is refused outright, as a run refuses it, because a
    // partial area would give a partial list.
    if (pattern::LastMatchHitLimit())
      return Red(">>错误：列表区域规则在本页达到匹配上限，结果可能不完整，已放弃本页");
    if (area.empty()) return Red(">>错误：列表区域分析无结果，请检查列表区域规则！");
  }
  Line(">>列表区域规则分析完成。", StepColour::kTeal);
  Dash();
  Line(">>列表区域（<%content%>）：", StepColour::kBlue);
  Line(area, StepColour::kBlack);
  Separator();
  // The list-area test ends here, with the area as its result.
  if (last == StepStage::kListArea) return StepEnd::kResult;
  if (Stopped()) return StepEnd::kStopped;

  // The list analysis.
  const std::string& rule = cj.RLlisttitle;
  // Group numbers follow the order in which the markers are written, so a rule with the title
  // marker before the fileid marker captures the title in group 1.
  const ListRuleGroups groups = ListGroupsOf(rule);
  if (groups.fileid == 0) return Red(">>错误：列表分析规则中缺少文章地址标记（<%fileid%>）！");
  const std::string compiled = pattern::AnchorPattern(pattern::CompileRule(rule, {kFileId, kTitle, kLitpic}));
  const pattern::MatchList matches = pattern::RegexFindAll(compiled, area, true);
  if (pattern::LastMatchHitLimit())
    return Red(">>错误：列表分析规则在本页达到匹配上限，结果可能不完整，已放弃本页");
  if (matches.empty()) return Red(">>错误：列表分析无结果，请检查列表分析规则！");
  // A marker absent from the rule has number 0 and yields an empty text; present captures are
  // trimmed and cleaned of form feeds, line breaks and tabs.
  auto group = [&](std::size_t match, int number) -> std::string {
    return number > 0 ? CleanListCapture(matches.group(match, static_cast<std::size_t>(number))) : std::string();
  };
  Line(">>列表分析结果：", StepColour::kBlue);
  std::vector<run::ListEntry> entries;
  std::vector<std::string> taken;
  // Every match is shown, numbered from 0, before the filters decide whether it becomes an entry,
  // so the output can list more matches than the entries kept.
  for (std::size_t k = 0; k < matches.size(); ++k) {
    if (Stopped()) return StepEnd::kStopped;
    // An empty whole match ends the test as an error at once, even after earlier matches have been
    // shown.
    if (matches.whole(k).empty()) return Red(">>错误：列表分析结果错误，请检查列表分析规则！");
    run::ListEntry entry;
    entry.link = group(k, groups.fileid);
    // Without a title marker the link serves as the title.
    entry.title = groups.title ? group(k, groups.title) : entry.link;
    entry.litpic = group(k, groups.litpic);
    Dash();
    Line(std::to_string(k) + ".", StepColour::kBlue);
    Line("文章网址（<%fileid%>）：", StepColour::kTeal);
    Line(entry.link, StepColour::kBlack);
    Line("文章标题（<%title%>）：", StepColour::kTeal);
    Line(entry.title, StepColour::kBlack);
    if (!entry.litpic.empty()) {
      Line("缩略图（<%litpic%>）：", StepColour::kTeal);
      Line(entry.litpic, StepColour::kBlack);
    }
    // Skipped are entries with an empty link or title, and entries with a captured title shorter
    // than len_t bytes measured in GBK, where a negative len_t counts as 0. Also skipped is a link
    // already taken, compared with ASCII case ignored, so "A.htm" after "a.htm" is dropped and the
    // first one kept.
    if (entry.link.empty() || entry.title.empty()) continue;
    if (groups.title && pattern::GbkByteLength(entry.title) < static_cast<std::size_t>(std::max(cj.len_t, 0)))
      continue;
    std::string key = pattern::LowerAsciiCopy(entry.link);
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
    taken.push_back(std::move(key));
    entries.push_back(std::move(entry));
  }
  Separator();
  // The list-analysis test ends as kEmpty when every match was filtered out, even though the
  // matches were shown.
  if (last == StepStage::kListAnalysis) return entries.empty() ? StepEnd::kEmpty : StepEnd::kResult;

  // The article addresses.
  if (cj.Urlfile.empty()) Line(">>警告：无有效文章网址合成规则", StepColour::kPurple);
  // ComposeArticleUrls writes to this local sink; when links were made absolute, the test writes
  // its own teal line instead.
  run::LogSink quiet;  // the run's own lines are the ones written here
  // With an empty Urlfile, relative links are completed against the list address: "1.htm" lands in
  // the list page's folder and "/a/1.htm" on the site root.
  if (ComposeArticleUrls(entries, cj.Urlfile, address, quiet) > 0)
    Line(">>相对文章网址已按列表网址补全（与浏览器相同），运行时也是如此", StepColour::kTeal);
  std::vector<std::string> links;
  for (const auto& entry : entries) links.push_back(entry.link);
  Line(">>文章网址合成：", StepColour::kBlue);
  if (links.empty()) Line(kNoData, StepColour::kBlack);
  for (const auto& link : links) Line(link, StepColour::kBlack);
  Separator();
  return links.empty() ? StepEnd::kEmpty : StepEnd::kResult;
}

// The number in decimal, left-padded with zeros to `width` (at most ten).
std::string Padded(long long value, std::size_t width) {
  const bool negative = value < 0;
  // The magnitude is taken in unsigned arithmetic so that the most negative value does not
  // overflow. The sign is put before the zeros, so width counts digits only: Padded(-5, 3) gives
  // "-005", Padded(7, 3) gives "007", and a four-digit number with width 3 is unchanged.
  std::string digits = std::to_string(negative ? 0ull - static_cast<unsigned long long>(value)
                                               : static_cast<unsigned long long>(value));
  std::size_t zeros = width > digits.size() ? std::min<std::size_t>(width - digits.size(), 10) : 0;
  return (negative ? "-" : "") + std::string(zeros, '0') + digits;
}

}  // namespace

// The equals line ends with CR LF, unlike the dash line that follows.
std::string StepSeparator() { return std::string(88, '=') + "\r\n"; }
std::string StepDash() { return std::string(88, '-'); }

namespace {
// Pairs each stage with its command word and whether its test needs the database and network; in
// the table only the three list stages are online.
struct StageWord {
  StepStage stage;
  const char* word;
  bool online;
};
constexpr StageWord kStageWords[] = {
    {StepStage::kListArea, "list-area", true},
    {StepStage::kListAnalysis, "list-analysis", true},
    {StepStage::kListCompose, "list-compose", true},
    {StepStage::kDataItem, "item", false},
    {StepStage::kSubPageAddress, "subpage-address", false},
    {StepStage::kSubPageCompose, "subpage-compose", false},
    {StepStage::kPageArea, "page-area", false},
    {StepStage::kPageLinks, "page-links", false},
    {StepStage::kPageCompose, "page-compose", false},
    {StepStage::kUrlDecompose, "url-decompose", false},
    {StepStage::kLogicalCompose, "logical-compose", false},
    {StepStage::kTidyGroup, "tidy", false},
};
}  // namespace

// Searches the table in order; a stage that is not in it gives an empty word.
const char* StepStageWord(StepStage stage) {
  for (const auto& w : kStageWords)
    if (w.stage == stage) return w.word;
  return "";
}

// Words must match exactly, case included; an unknown word gives nullopt.
std::optional<StepStage> StepStageFromWord(std::string_view word) {
  for (const auto& w : kStageWords)
    if (word == w.word) return w.stage;
  return std::nullopt;
}

// A stage that is not in the table counts as offline.
bool IsOnlineStage(StepStage stage) {
  for (const auto& w : kStageWords)
    if (w.stage == stage) return w.online;
  return false;
}

// The direction comes from start against end, not from the sign of the step; the stride is the
// step's absolute value, with 0 taken as 1. For example, start "01", end 5, step 2 gives pages for
// "01", "03" and "05", and start 10, end 1, step -3 with end text "1" gives 10, 7, 4 and 1.
std::vector<std::string> ComposeLogicalPages(const std::string& compose, const std::string& address,
                                             const std::string& start_text, long long start,
                                             const std::string& end_text, long long end, long long step,
                                             std::size_t limit, bool* capped) {
  if (capped) *capped = false;
  unsigned long long stride = step == 0 ? 1ull : (step < 0 ? 0ull - static_cast<unsigned long long>(step)
                                                           : static_cast<unsigned long long>(step));
  const bool down = start > end;
  // Counting down pads to the width of the end text; counting up pads to the width of the start
  // text.
  const std::size_t width = down ? end_text.size() : start_text.size();
  const std::string with_address = pattern::ReplaceAllNoCase(compose, kFileId, address);
  std::vector<std::string> out;
  long long number = start;
  for (bool first = true;; first = false) {
    // The limit is checked before each page, so limit 0 gives no pages with capped set; capped is
    // set only when a further page was due.
    if (out.size() >= limit) {
      if (capped) *capped = true;
      break;
    }
    // The first page uses the start text exactly as written, and later numbers go through Padded.
    out.push_back(pattern::ReplaceAllNoCase(with_address, kStep, first ? start_text : Padded(number, width)));
    // The distance left to the end, without overflow.
    unsigned long long left = down ? static_cast<unsigned long long>(number) - static_cast<unsigned long long>(end)
                                   : static_cast<unsigned long long>(end) - static_cast<unsigned long long>(number);
    // When less than one stride remains, the last page has been made, so start equal to end gives
    // one page. The number only moves when at least a stride remains, so it never passes end and
    // never overflows.
    if (left < stride) break;
    number = down ? static_cast<long long>(static_cast<unsigned long long>(number) - stride)
                  : static_cast<long long>(static_cast<unsigned long long>(number) + stride);
  }
  return out;
}

StepOutcome RunStepTest(const StepTestInput& input, StepTestIo& io, const StepOnline& online) {
  // Without a run state the test is not run, and it ends as an error with bad row 0.
  if (!io.state) return StepOutcome{StepEnd::kError, 0};
  // BeginWork is skipped when the caller has already begun work, but EndWork is called either way.
  if (!io.begun) io.state->BeginWork();
  StepOutcome outcome = Test(input, io, online).Run();
  io.state->EndWork();
  return outcome;
}

}  // namespace kestrin::collect
