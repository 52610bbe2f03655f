/*
 * Runs the list steps of a collection run: ChooseListUrl, FetchListPage, CutListRegion,
 * ParseListItems, ResolveThumbnails and QueueListItems. Each step reads what the one before it
 * left in the ListStepData (listlink, page, region, entries), and answering false ends the run's
 * list step. ChooseListUrl advances the rule's list position in memory and in the database before
 * anything is fetched, so a failed fetch still moves on to the next list next time. Entries are
 * cut out by the list rule, filtered by title words and lengths, limited in number and made
 * absolute. They are then queued in one database batch that skips duplicates.
 */
#include "collect/list_collect.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <random>
#include <unordered_set>

#include "collect/data_items.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "pattern/html_text.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "pattern/url.h"
#include "storage/queue_store.h"

namespace kestrin::collect {

using run::Colour;
using run::Pane;

namespace {

constexpr std::string_view kFileId = "<%fileid%>";
constexpr std::string_view kTitle = "<%title%>";
constexpr std::string_view kLitpic = "<%litpic%>";
constexpr std::string_view kListId = "<%listid%>";

}  // namespace

// Example: "a\tb c\n" becomes "ab c". The ends are trimmed first, then tabs, line breaks, form
// feeds and vertical feeds are dropped anywhere, while inner spaces stay.
std::string CleanListCapture(std::string_view value) {
  std::string out;
  for (char c : pattern::TrimBlanks(value))
    if (c != '\f' && c != '\n' && c != '\r' && c != '\t' && c != '\v') out += c;
  return out;
}

// One leading '+' is allowed, and the whole trimmed text must be a number within long long. "+007"
// gives 7; "7a", an empty text and a number too large all give nullopt.
std::optional<long long> ReadInteger(std::string_view text) {
  text = pattern::TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// FindText answers a 1-based position (0 when absent), so pos - 1 is where the marker starts.
// "a<%LISTID%>b" with value "05" gives "a05b", and a text without the marker comes back unchanged.
std::string ReplaceFirstNoCase(std::string_view text, std::string_view marker, std::string_view value) {
  std::size_t pos = pattern::FindText(marker, text, false);
  if (pos == 0) return std::string(text);
  std::string out(text.substr(0, pos - 1));
  out.append(value);
  out.append(text.substr(pos - 1 + marker.size()));
  return out;
}

std::string ZeroPadded(long long value, std::size_t width) {
  // The magnitude is computed as -(value + 1) + 1 in unsigned arithmetic, so negating the lowest
  // long long does not overflow.
  std::string digits = std::to_string(value < 0 ? -(value + 1) + 1ull : static_cast<unsigned long long>(value));
  // At most 8 zeros are added, and the width counts digits only. (7, 3) gives "007", (5, 12) gives
  // "000000005", and (-5, 3) gives "-005".
  std::size_t zeros = width > digits.size() ? std::min<std::size_t>(width - digits.size(), 8) : 0;
  return (value < 0 ? "-" : "") + std::string(zeros, '0') + digits;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// ------------------------------------------------------------ ChooseListUrl

AutoListNext NextAutoListStart(std::string_view start_text, long long start, std::string_view end_text,
                               long long end, int step) {
  // A step of 0 or less becomes 1, so the number always moves.
  if (step <= 0) step = 1;
  AutoListNext next;
  next.start = std::string(start_text);
  // The end is reached when its number is taken, whether or not it is
  // written with the same digits, or when one more step would pass it.
  if (start == end || start_text == end_text) {
    next.last = true;
  } else if (end < start) {
    long long n = 0;
    if (__builtin_sub_overflow(start, step, &n) || n < end)
      next.last = true;
    else
      next.start = ZeroPadded(n, end_text.size());
  } else {
    long long n = 0;
    // Example: start "01", end "10", step 3 gives "04", then "07", then "10", which is marked
    // last. With step 4 the run stops after "09" because 13 passes 10, so 10 is never used.
    if (__builtin_add_overflow(start, step, &n) || n > end)
      next.last = true;
    else
      next.start = ZeroPadded(n, start_text.size());
  }
  return next;
}

ListUrlChoice TakeNextListUrl(storage::Database& db, storage::TRDataCj& cj) {
  ListUrlChoice choice;
  if (cj.autolist) {
    if (cj.Urlautolist.empty() || cj.autoliststart.empty() || cj.autolistend.empty()) {
      choice.error = ListUrlError::kAutoMissing;
      return choice;
    }
    if (pattern::FindText(kListId, cj.Urlautolist, false) == 0) {
      choice.error = ListUrlError::kNoListId;
      return choice;
    }
    std::optional<long long> start = ReadInteger(cj.autoliststart);
    std::optional<long long> end = ReadInteger(cj.autolistend);
    if (!start || !end) {
      choice.error = ListUrlError::kBadNumbers;
      return choice;
    }
    // The address uses the saved start text exactly as written, so leading zeros are kept; the
    // number that was read only drives the stepping.
    choice.address = ReplaceFirstNoCase(cj.Urlautolist, kListId, cj.autoliststart);
    AutoListNext next = NextAutoListStart(cj.autoliststart, *start, cj.autolistend, *end, cj.autostep);
    if (next.last) {
      // The last list of the automatic list: the next step goes back to the
      // address list. A failed update is retried by the next step.
      storage::SwitchAutoListOff(db, cj.id);
      cj.autolist = false;
    } else {
      storage::SaveAutoListStart(db, cj.id, next.start);
      cj.autoliststart = next.start;
    }
    return choice;
  }
  std::vector<std::string> lines = storage::SplitLines(cj.Urllist);
  if (lines.empty()) {
    choice.error = ListUrlError::kNoAddressList;
    return choice;
  }
  // Address list mode rotates the list. The first line is taken, trimmed and moved to the end, and
  // the new order is saved joined by CR LF, so each call takes the next line in turn.
  choice.address = storage::TrimText(lines.front());
  lines.erase(lines.begin());
  lines.push_back(choice.address);
  cj.Urllist = JoinLines(lines);
  storage::SaveUrllist(db, cj.id, cj.Urllist);
  return choice;
}

bool ChooseListUrl(run::ListStepData& data) {
  storage::TRDataFile& file = data.file;
  run::LogSink& log = data.ctx.log;
  // Cleared first, so any failure leaves no list address for the later steps.
  file.listlink.clear();
  Work(log, "执行：获取列表网页地址");

  const ListUrlChoice choice = TakeNextListUrl(data.ctx.db, file.cj);
  switch (choice.error) {
    case ListUrlError::kNone: break;
    case ListUrlError::kAutoMissing:
      Work(log, "错误：采集规则自动列表网址缺少参数！", Colour::kRed);
      Work(log, "提示：请检查采集规则-列表设置中的自动列表网址", Colour::kGreen);
      return false;
    case ListUrlError::kNoListId:
      Work(log, "错误：采集规则自动列表网址错误，无列表编号标记！", Colour::kRed);
      return false;
    case ListUrlError::kBadNumbers:
      Work(log, "错误：采集规则自动列表网址起始结束编号格式无效！", Colour::kRed);
      return false;
    // Not a return: the address is then empty, so the general error below is logged as well and
    // ends the step.
    case ListUrlError::kNoAddressList:
      Work(log, "错误：采集规则缺少列表网址！", Colour::kRed);
      break;
  }
  const std::string& address = choice.address;
  if (address.empty()) {
    Work(log, "错误：未取得有效的列表网址，请检查采集规则-列表设置！", Colour::kRed);
    return false;
  }
  Section(log, Pane::kAnalysis, ">>列表网址：", address);
  file.listlink = address;
  return true;
}

// ------------------------------------------------------------ FetchListPage

net::RenderWish RenderWishOf(const storage::TRDataCj& cj, bool on) {
  // Copies the rule's render settings. Whether rendering is on is left to the caller, which for
  // the list page passes renderlist.
  net::RenderWish wish;
  wish.on = on;
  wish.wait = cj.renderwait;
  wish.settleMs = cj.rendersettle;
  wish.boundSeconds = cj.rendertime;
  wish.pictures = cj.renderpics;
  wish.charset = cj.charset;
  return wish;
}

bool FetchListPage(run::ListStepData& data, net::HttpClient& client) {
  const storage::TRDataCj& cj = data.file.cj;
  run::LogSink& log = data.ctx.log;
  const std::string& address = data.file.listlink;
  data.page.clear();
  Work(log, "执行：采集列表网页 " + net::AddressForLog(address));

  net::PageRequest request;
  request.url = address;
  // The list address is also sent as its own referer.
  request.referer = address;
  request.cookie = cj.lgcookies;
  request.acceptGzip = cj.Compresspage;
  request.prepareUrl = cj.isurlencode;
  request.accessdelay = cj.accessdelay;
  request.render = RenderWishOf(cj, cj.renderlist);
  net::AttemptOptions options;
  // Runs before each attempt, so a retried fetch logs the address again in the source pane.
  options.beforeAttempt = [&](int) {
    log.Write(Pane::kSource, "访问列表网址:", Colour::kBlue);
    log.Write(Pane::kSource, address, Colour::kBlack);
  };
  const int charset = cj.charset;
  std::string text;
  net::FetchOutcome outcome = net::FetchWithHijackCheck(
      client, request, [charset](const std::string& body) { return pattern::DecodePage(body, charset); },
      text, options);
  // A stop ends the step without an error line.
  if (outcome == net::FetchOutcome::kStopped) return false;
  if (outcome == net::FetchOutcome::kFailed) {
    Work(log, "错误：访问列表网址失败！", Colour::kRed);
    Work(log, "提示：请检查采集规则-列表设置中列表网址及自动列表网址", Colour::kGreen);
    return false;
  }
  if (text.empty()) {
    Work(log, "错误：未采集到列表网页源文件！", Colour::kRed);
    return false;
  }
  Section(log, Pane::kSource, "列表网页源文件：", text + "\r\n");
  data.page = std::move(text);
  return true;
}

// ------------------------------------------------------------ CutListRegion

bool CutListRegion(run::ListStepData& data) {
  run::LogSink& log = data.ctx.log;
  const std::string& rule = data.file.cj.RLlist;
  Work(log, "执行：分析列表区域");
  // A blank region rule takes the whole page as the region.
  if (pattern::TrimBlanks(rule).empty()) {
    data.region = data.page;
  } else {
    // The content of every match is joined with nothing between, so several areas form one region.
    data.region = pattern::RegexMatchAll(pattern::CompileRule(rule, {"<%content%>"}), data.page, "", true);
    if (pattern::LastMatchHitLimit()) {
      // A region cut short would queue a part of the list as if it were all.
      data.region.clear();
      MatchLimitLine(log, "列表区域规则");
      return false;
    }
  }
  if (data.region.empty()) {
    Work(log, "错误：列表区域分析无结果，请检查列表区域规则！", Colour::kRed);
    return false;
  }
  return true;
}

// ----------------------------------------------------------- ParseListItems

ListRuleGroups ListGroupsOf(std::string_view rule) {
  const std::size_t length = rule.size();
  auto position = [&](std::string_view marker) {
    std::size_t pos = pattern::FindText(marker, rule, false);
    // A missing marker is placed at the rule's length, after every marker that is present.
    return pos == 0 ? length : pos - 1;
  };
  // Ranks of the three positions; ties keep the order fileid, title, litpic.
  std::array<std::pair<std::size_t, int>, 3> order = {
      {{position(kFileId), 0}, {position(kTitle), 1}, {position(kLitpic), 2}}};
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::array<int, 3> rank{};
  // rank gives each marker its place among the three (1 to 3), which is used as its capture group
  // number. Example: a rule with <%title%> before <%fileid%> and no <%litpic%> gives title 1 and
  // fileid 2. litpic ranks 3 but stays 0 below because it is absent.
  for (int i = 0; i < 3; ++i) rank[order[i].second] = i + 1;

  ListRuleGroups groups;
  if (pattern::FindText(kFileId, rule, false) != 0) groups.fileid = rank[0];
  if (pattern::FindText(kTitle, rule, false) != 0) groups.title = rank[1];
  if (pattern::FindText(kLitpic, rule, false) != 0) groups.litpic = rank[2];
  return groups;
}

void LimitListItems(std::vector<run::ListEntry>& entries, const storage::TRDataCj& cj,
                    const std::function<std::size_t(std::size_t)>& pick) {
  // No limit when all items are wanted, when getnum is 0 or less, or when getnum is not below the
  // entry count.
  if (cj.getall || cj.getnum <= 0 || static_cast<std::size_t>(cj.getnum) >= entries.size()) return;
  const std::size_t keep = static_cast<std::size_t>(cj.getnum);
  // Without random choice the first getnum entries are kept.
  if (!cj.getrandom) {
    entries.resize(keep);
    return;
  }
  // One generator for the whole run: seeding it afresh from the clock before
  // every draw would give the same index again and again within a second.
  static thread_local std::mt19937 engine{std::random_device{}()};
  auto draw = [&](std::size_t n) {
    // A supplied pick replaces the generator and is clamped, so its answer never indexes past n -
    // 1.
    if (pick) return std::min(pick(n), n - 1);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
  };
  // The page's last entry always stays: indexes are drawn below it.
  while (entries.size() > keep) {
    // Example: 5 entries with getnum 2 lose three entries, drawn from indexes 0..3, then 0..2,
    // then 0..1. getnum is at least 1 here, so n never falls below 1.
    std::size_t index = draw(entries.size() - 1);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

namespace {

// "mailto:", "javascript:": a scheme of its own, not a path.
bool HasOwnScheme(std::string_view link) {
  std::size_t i = 0;
  while (i < link.size() && (std::isalnum(static_cast<unsigned char>(link[i])) || link[i] == '+' ||
                             link[i] == '-' || link[i] == '.'))
    ++i;
  // The text must start with a letter, continue with letters, digits, '+', '-' or '.', and then
  // have ':'. "mailto:a" is true; "a/b:c" and "1ab:" are false.
  return i > 0 && i < link.size() && link[i] == ':' && std::isalpha(static_cast<unsigned char>(link[0]));
}

}  // namespace

std::size_t ComposeArticleUrls(std::vector<run::ListEntry>& entries, std::string_view urlfile,
                               std::string_view list_url, run::LogSink& log) {
  // With an Urlfile rule each link is placed into it at every <%fileid%> (in any case), and
  // nothing counts as resolved.
  if (!urlfile.empty()) {
    for (auto& entry : entries) entry.link = pattern::ReplaceAllNoCase(urlfile, kFileId, entry.link);
    return 0;
  }
  auto relative = [](const run::ListEntry& e) {
    return !pattern::BeginsWithScheme(e.link) && !HasOwnScheme(e.link);
  };
  // Full addresses and links the list page completes need no rule: the
  // warning is only for links that stay relative.
  if (pattern::GetSiteRoot(list_url).empty()) {
    if (std::any_of(entries.begin(), entries.end(), relative)) {
      Work(log, "警告：无文章网址合成规则", Colour::kPurple);
      Work(log, "提示：列表网址不完整，相对文章网址无法补全，请填写文章网址合成规则", Colour::kGreen);
    }
    return 0;
  }
  // Answers how many relative links were joined to the list address and had their path normalized.
  std::size_t resolved = 0;
  for (auto& entry : entries) {
    if (!relative(entry)) continue;
    entry.link = pattern::NormalizeUrlPath(pattern::JoinToBase(list_url, entry.link));
    ++resolved;
  }
  if (resolved > 0) Work(log, kRelativeLinksResolved, Colour::kGreen);
  return resolved;
}

bool ParseListItems(run::ListStepData& data) {
  storage::TRDataFile& file = data.file;
  const storage::TRDataCj& cj = file.cj;
  run::LogSink& log = data.ctx.log;
  data.entries.clear();
  Work(log, "执行：分析列表项");
  const std::string& rule = cj.RLlisttitle;
  ListRuleGroups groups = ListGroupsOf(rule);
  // fileid 0 means the marker is absent, and without it no article address can be read.
  if (groups.fileid == 0) {
    Work(log, "错误：列表分析规则中缺少文章地址标记（<%fileid%>）！", Colour::kRed);
    return false;
  }
  std::string pattern = pattern::AnchorPattern(pattern::CompileRule(rule, {kFileId, kTitle, kLitpic}));
  const pattern::MatchList matches = pattern::RegexFindAll(pattern, data.region, true);
  if (pattern::LastMatchHitLimit()) {
    MatchLimitLine(log, "列表分析规则");
    return false;
  }
  if (matches.empty()) {
    Work(log, "错误：列表分析无结果，请检查采集规则-列表设置中的列表分析规则！", Colour::kRed);
    return false;
  }

  auto group = [&](std::size_t match, int number) -> std::string {
    if (number <= 0) return {};
    return CleanListCapture(matches.group(match, static_cast<std::size_t>(number)));
  };
  std::vector<run::ListEntry> entries;
  // Addresses already taken, compared without regard to ASCII case.
  std::unordered_set<std::string> taken;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    // A match that consumes nothing makes the rule unusable, so the whole step fails rather than
    // queue anything.
    if (matches.whole(k).empty()) {
      Work(log, "错误：列表分析结果错误，请检查采集规则-列表设置中的列表分析规则！", Colour::kRed);
      return false;
    }
    // A pattern without capture groups yields no entries.
    if (matches.group_count() == 0) continue;
    run::ListEntry entry;
    entry.link = group(k, groups.fileid);
    // Without a title marker the link serves as the title, and the title length rules below are
    // not applied.
    entry.title = groups.title ? group(k, groups.title) : entry.link;
    entry.litpic = groups.litpic ? group(k, groups.litpic) : std::string();
    if (groups.title) {
      // Lengths in GBK bytes: a Chinese character counts 2. A rule without
      // an upper limit (0) still has the hard cap.
      std::size_t bytes = pattern::GbkByteLength(entry.title);
      // Titles shorter than len_t bytes are dropped without a log line.
      if (bytes < static_cast<std::size_t>(std::max(cj.len_t, 0))) continue;
      if (cj.lentl > 0 && bytes > static_cast<std::size_t>(cj.lentl)) {
        Work(log, "警告：列表项标题超过" + std::to_string(cj.lentl) + "字节，已跳过：" + net::ClipForLog(entry.title),
             Colour::kPurple);
        continue;
      }
    }
    // The byte caps apply to every entry, including those titled by their link.
    if (entry.link.size() > kMaxAddressBytes) {
      Work(log, "警告：文章网址超过" + std::to_string(kMaxAddressBytes) + "字节，已跳过：" + net::AddressForLog(entry.link),
           Colour::kPurple);
      continue;
    }
    if (entry.title.size() > kMaxTitleBytes) {
      Work(log, "警告：列表项标题超过" + std::to_string(kMaxTitleBytes) + "字节，已跳过：" + net::ClipForLog(entry.title),
           Colour::kPurple);
      continue;
    }
    if (entry.link.empty() || entry.title.empty()) continue;
    // Duplicates are found before the addresses are composed and by lower-cased text. The first
    // one in page order is kept.
    if (taken.insert(pattern::LowerAsciiCopy(entry.link)).second) entries.push_back(std::move(entry));
  }

  // The title word filters run here, before the limit, so getnum counts only entries that passed
  // them.
  std::erase_if(entries, [&](const run::ListEntry& e) {
    return !HasCollectKeyword(file.key.key_title, e.title) || HasSensitiveWord(file.key.mg_title, e.title);
  });
  // The limit runs before the address filter below, so entries dropped there can leave fewer than
  // getnum.
  LimitListItems(entries, cj);
  ComposeArticleUrls(entries, cj.Urlfile, file.listlink, log);
  std::erase_if(entries, [&](run::ListEntry& e) {
    // Only web addresses are collected: a file, script or other link of the
    // list would be read from this machine or run, never fetched.
    const std::string head = pattern::LowerAsciiCopy(e.link.substr(0, 8));
    if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0) {
      Work(log, "警告：文章网址不是 http 或 https 网址，已跳过：" + net::AddressForLog(e.link), Colour::kPurple);
      return true;
    }
    // A composed address can be longer than the captured link, so the address cap is checked
    // again.
    if (e.link.size() > kMaxAddressBytes) {
      Work(log, "警告：文章网址超过" + std::to_string(kMaxAddressBytes) + "字节，已跳过：" + net::AddressForLog(e.link),
           Colour::kPurple);
      return true;
    }
    // An oversized thumbnail is dropped, but its entry stays.
    if (e.litpic.size() > kMaxAddressBytes) {
      Work(log, "警告：缩略图网址超过" + std::to_string(kMaxAddressBytes) + "字节，已舍弃：" + net::AddressForLog(e.litpic),
           Colour::kPurple);
      e.litpic.clear();
    }
    return false;
  });
  data.entries = std::move(entries);
  return true;
}

bool ResolveThumbnails(run::ListStepData& data) {
  for (auto& entry : data.entries) {
    // Blank thumbnails are skipped, and the others are resolved in place against the list address.
    // The step never fails.
    if (storage::TrimText(entry.litpic).empty()) continue;
    pattern::ResolveLinks(data.file.listlink, entry.litpic);
  }
  return true;
}

// ----------------------------------------------------------- QueueListItems

bool QueueListItems(run::ListStepData& data) {
  run::LogSink& log = data.ctx.log;
  const std::vector<run::ListEntry>& entries = data.entries;
  data.queued = 0;
  if (entries.empty()) {
    Work(log, "状态：无可用列表项");
    Work(log, "提示：1.当前列表网址中符合条件的文章可能已采集完成", Colour::kGreen);
    Work(log, "提示：2.请在采集规则-列表设置中使用测试工具以检查列表分析规则设置正确", Colour::kGreen);
    return false;
  }
  Work(log, "执行：开始更新采集列表");
  // The batch checks for duplicates by the plan's chkmode and selfchk. If it cannot be opened, a
  // write failure is recorded on the run state.
  storage::QueueBatch batch(data.ctx.db, data.plan.id, data.plan.chkmode, data.plan.selfchk);
  if (!batch.ok()) {
    data.ctx.state.NoteWriteFailure();
    Work(log, "错误：无法写入采集列表（" + batch.error() + "）", Colour::kRed);
    return false;
  }

  // With sort 0 the entries are walked from last to first, so the page's bottom entry is inserted
  // first.
  const bool bottom_up = data.file.cj.sort == 0;  // 自下向上
  const std::size_t count = entries.size();
  int inserted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const run::ListEntry& entry = entries[bottom_up ? count - 1 - i : i];
    if (data.ctx.state.StopRequested()) {
      // Rows inserted so far are whole rows: keep them.
      Work(log, "状态：操作停止");
      if (!batch.Commit()) {
        data.ctx.state.NoteWriteFailure();
        Work(log, "错误：无法写入采集列表（" + batch.error() + "）", Colour::kRed);
        inserted = 0;
      }
      // queued holds the rows kept, or 0 when the commit failed; the step answers false either
      // way.
      data.queued = inserted;
      return false;
    }
    // A database fault has undone the whole batch: nothing more can be kept.
    if (batch.failed()) break;
    std::string title = pattern::NormalizeSpaces(entry.title);
    const bool blank = pattern::TrimBlanks(title).empty();
    // Blank titles are inserted only when there is no duplicate test. With a link test the address
    // is still looked up and the entry is skipped afterwards; with any other test it is skipped at
    // once.
    if (batch.test() != storage::DuplicateTest::kNone) {
      if (blank && batch.test() != storage::DuplicateTest::kLink) continue;
      std::optional<bool> exists = batch.Exists(entry.link, title);
      // nullopt means the lookup itself could not run for this address.
      if (!exists) {
        Work(log, "警告：文章网址" + net::AddressForLog(entry.link) + "有误，不能查询是否已存在该文章，处理下一篇", Colour::kPurple);
        continue;
      }
      if (*exists || blank) continue;
    }
    // Only inserts that the batch reports as done are counted.
    if (batch.Insert(data.file.listlink, title, entry.link, entry.litpic)) ++inserted;
  }
  // If the final commit fails, queued stays 0 from the start of the step and the step fails.
  if (!batch.Commit()) {
    data.ctx.state.NoteWriteFailure();
    Work(log, "错误：无法写入采集列表（" + batch.error() + "）", Colour::kRed);
    return false;
  }
  data.queued = inserted;
  Work(log, "状态：本页找到 " + std::to_string(inserted) + " 个新文章网址（共 " + std::to_string(count) + " 个列表项）",
       Colour::kBlue);
  Work(log, "状态：采集文章列表更新结束", Colour::kBlue);
  return true;
}

}  // namespace kestrin::collect
