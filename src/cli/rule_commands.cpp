/*
 * Implements the `rule` and `plan` subcommands. It exports and imports rule texts and tests a
 * match pattern or one collection stage on a page. It also probes a WordPress publish rule, adds
 * plans, and ticks or unticks them. RuleCommand and PlanCommand drop the subcommand word and
 * dispatch; each handler parses its own words and maps failures onto the shared exit codes. Import
 * and plan add resolve or create a group and insert inside one write transaction, committing only
 * after every step succeeded. The test commands build a throwaway RunState, LogSink and HttpClient
 * from the session settings, and IsReadOnlyRuleCommand tells the caller which commands only read
 * the database.
 */
#include "cli/rule_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "cli/exit_codes.h"
#include "collect/article_pages.h"
#include "net/curl_causes.h"
#include "collect/list_collect.h"
#include "collect/step_tests.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "publish/wordpress.h"
#include "pattern/html_text.h"
#include "pattern/regex.h"
#include "pattern/rule_pattern.h"
#include "pattern/tester_run.h"
#include "pattern/text_codec.h"
#include "pattern/tidy.h"
#include "run/instance_lock.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "run/run_state.h"
#include "run/startup.h"
#include "storage/database.h"
#include "storage/records.h"
#include "storage/rule_text.h"
#include "storage/setup_store.h"

namespace kestrin::cli {
namespace {

using storage::RuleKind;

// A page to test a pattern on is read up to this size.
constexpr std::size_t kMaxTestSourceBytes = 64u << 20;

// A strict whole-text decimal parse that also refuses zero and negatives, so it yields only usable
// row ids. Callers that must accept 0, such as --delay, handle it themselves.
std::optional<int64_t> ToId(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

// Tabs and line ends become spaces, so a name given by the user or taken from the database stays
// on one line of a message.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return run::ShowControls(text);
}

// Reads a whole file of at most `limit` bytes. False with a message.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string* data, std::string* message) {
  // stat comes first so a directory or device is refused and an oversized file is caught before
  // any byte is read. The size is shown in whole MB: a 64.5MB file against a 64MB limit reads as
  // 64MB against 64MB.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *message = "无法读取文件：" + path;
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *message = "文件过大（" + std::to_string(st.st_size >> 20) + "MB），最多" +
               std::to_string(limit >> 20) + "MB：" + path;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The input stream's state is checked after the copy; reaching end-of-file alone does not count
  // as a failure.
  if (!in && !in.eof()) {
    *message = "无法读取文件：" + path;
    return false;
  }
  *data = buffer.str();
  if (data->size() > limit) {  // grew while reading
    *message = "文件过大：" + path;
    return false;
  }
  return true;
}

// close() comes before the check so buffered bytes are written out and a failed final write shows
// in the stream state.
bool WriteWholeFile(const std::string& path, const std::string& data, std::string* message) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    *message = "无法写入文件：" + path;
    return false;
  }
  return true;
}

// The kind's word plus the word for rule, used in messages such as the kind-mismatch refusal.
std::string KindName(RuleKind kind) { return std::string(storage::RuleKindWord(kind)) + "规则"; }

// The rename rules of the trees: not blank, none of < > = [ ] / @ %, and
// here also no control characters.
bool CheckItemName(const std::string& name, std::string* message) {
  // A name of spaces only trims to empty and is refused. The symbol and control checks look at the
  // untrimmed text.
  if (storage::TrimText(name).empty()) {
    *message = "名称不能为空";
    return false;
  }
  if (name.find_first_of("<>=[]/@%") != std::string::npos) {
    *message = "名称不能含有“< > [ ] = / @ %”等符号";
    return false;
  }
  for (char c : name) {
    // Bytes below 0x20 and DEL are refused. Through the unsigned cast, bytes of 0x80 and above
    // pass, so UTF-8 names such as Chinese ones are allowed.
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) {
      *message = "名称不能含有控制字符";
      return false;
    }
  }
  return true;
}

// A group of `kind` named by its id or its name. A name that no group of the
// kind has is created when `create` is set (inside the caller's transaction).
// Digits are read as an id first; digits that are neither an id nor a name
// of the kind are refused rather than made into a group.
bool ResolveGroup(storage::Database& db, std::string_view kind, const std::string& text, bool create,
                  int64_t* g_id, bool* created, std::string* message) {
  *created = false;
  // Text that parses as an id of an existing group of this kind wins over a group whose name is
  // that same text.
  std::optional<int64_t> id = ToId(text);
  if (id && storage::GroupOfKindExists(db, kind, *id)) {
    *g_id = *id;
    return true;
  }
  // Then exact name matches. Two or more groups with the name are ambiguous, and the user must
  // give the id instead.
  std::vector<int64_t> named = storage::GroupsNamed(db, kind, text);
  if (named.size() == 1) {
    *g_id = named[0];
    return true;
  }
  if (named.size() > 1) {
    *message = "有" + std::to_string(named.size()) + "个名为“" + OneLine(text) + "”的分组，请用分组编号";
    return false;
  }
  // Numeric text that matched nothing is refused even when create is set, so a mistyped id never
  // creates a group named like a number. Example: "7" with no group 7 and no group named "7" fails
  // here.
  if (id || !create) {
    *message = "没有这个分组：" + OneLine(text);
    return false;
  }
  // The name check's reason is wrapped so the user sees it concerns the group's name.
  if (!CheckItemName(text, message)) {
    *message = "分组名称无效（" + *message + "）";
    return false;
  }
  *g_id = storage::CreateGroup(db, kind, text, message);
  *created = *g_id != 0;
  // CreateGroup gives 0 when it fails; any other value is the new group's id and marks it as
  // created, so the caller can report it.
  return *created;
}

// The plan check of the main window: the plan and its three rules load and
// pass their checks. False with the first failing check's message.
bool ValidatePlan(storage::Database& db, int64_t id, std::string* message) {
  // Each part is loaded and then passed to its Check function, which leaves its reason in errmsg.
  // The order is plan, collection rule, middle rule, publish rule, and the first failure stops the
  // checks.
  storage::TRDataPlan plan;
  storage::LoadPlan(db, plan, std::to_string(id));
  if (storage::CheckPlan(plan) != 0) {
    *message = plan.errmsg;
    return false;
  }
  storage::TRDataCj cj;
  storage::LoadCj(db, cj, std::to_string(plan.rulecj));
  if (storage::CheckCj(cj) != 0) {
    *message = cj.errmsg;
    return false;
  }
  storage::TRDataKey key;
  storage::LoadKey(db, key, std::to_string(plan.rulemg));
  if (storage::CheckKey(key) != 0) {
    *message = key.errmsg;
    return false;
  }
  storage::TRDataPost post;
  storage::LoadPost(db, post, std::to_string(plan.rulepost));
  if (storage::CheckPost(post) != 0) {
    *message = post.errmsg;
    return false;
  }
  return true;
}

// ------------------------------------------------------------ rule export

int RuleExport(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  // --with-secrets may appear anywhere; the remaining words are positional: kind, id and an
  // optional output file.
  std::vector<std::string> words;
  bool secrets = false;
  for (const std::string& a : args) {
    if (a == "--with-secrets")
      secrets = true;
    else
      words.push_back(a);
  }
  if (words.size() < 2 || words.size() > 3) {
    err << "用法: rule export 类型(cj|key|post) 规则编号 [文件] [--with-secrets]\n";
    return kExitUsage;
  }
  std::optional<RuleKind> kind = storage::ParseRuleKind(words[0]);
  if (!kind) {
    err << "未知的规则类型: " << OneLine(words[0]) << " (应为 cj、key 或 post)\n";
    return kExitUsage;
  }
  std::optional<int64_t> id = ToId(words[1]);
  if (!id) {
    err << "规则编号无效: " << OneLine(words[1]) << "\n";
    return kExitUsage;
  }
  storage::RuleTextOptions options;
  // include_secrets is the only option set and stays false unless --with-secrets was given.
  options.include_secrets = secrets;
  storage::RuleTextResult text = storage::RuleToText(session.db, *kind, *id, options);
  if (!text.ok) {
    err << "错误：" << text.message << "\n";
    return kExitStepFailed;
  }
  std::string bytes, message;
  // The text is turned into file bytes even for standard output, so a printed export and a written
  // one are byte-identical.
  if (!storage::RuleTextFileBytes(text.text, &bytes, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  // With no file word the bytes go to standard output and are flushed at once, so a pipe receives
  // them before the command returns.
  if (words.size() == 2) {
    out << bytes;
    out.flush();
    return kExitOk;
  }
  if (!WriteWholeFile(words[2], bytes, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  out << "已导出" << KindName(*kind) << " " << *id << "（" << OneLine(text.name) << "）到 " << words[2] << "\n";
  return kExitOk;
}

// ------------------------------------------------------------ rule import

int RuleImport(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  // Exactly three words: kind, group (id or name) and the file to read.
  if (args.size() != 3) {
    err << "用法: rule import 类型(cj|key|post) 分组(编号或名称) 文件\n";
    return kExitUsage;
  }
  std::optional<RuleKind> kind = storage::ParseRuleKind(args[0]);
  if (!kind) {
    err << "未知的规则类型: " << OneLine(args[0]) << " (应为 cj、key 或 post)\n";
    return kExitUsage;
  }
  std::string bytes, message;
  // The file is capped at kMaxRuleTextBytes before any parsing.
  if (!ReadWholeFile(args[2], storage::kMaxRuleTextBytes, &bytes, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  // Undoes RuleTextFileBytes. A failure stops here, before the database is touched.
  std::optional<std::string> text = storage::RuleTextFromFileBytes(bytes, &message);
  if (!text) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  // A script that names the wrong file gets a refusal, not an empty rule.
  std::optional<RuleKind> header = storage::RuleTextHeaderKind(*text);
  // A file without a recognised header passes; only a header that names another kind is refused.
  if (header && *header != *kind) {
    err << "错误：文件是" << KindName(*header) << "文本，不能导入为" << KindName(*kind) << "\n";
    return kExitStepFailed;
  }
  storage::ParsedRuleText parsed = storage::ParseRuleText(session.db, *kind, *text);
  if (!parsed.ok) {
    err << "错误：" << parsed.message << "\n";
    return kExitStepFailed;
  }
  // A text that parses but has zero sections of this kind has nothing to insert, so it is refused.
  if (parsed.sections == 0) {
    err << "错误：文件中没有" << KindName(*kind) << "的数据段：" << args[2] << "\n";
    return kExitStepFailed;
  }

  // Parsing happened before this, so the transaction covers only the group lookup, a possible
  // group creation and the insert. Any early return leaves it uncommitted.
  storage::Transaction tx(session.db, true);
  if (!tx.active()) {
    err << "错误：" << storage::DescribeFailure(session.db.error_code(), session.db.error()) << "\n";
    return kExitDatabase;
  }
  int64_t g_id = 0;
  bool created = false;
  if (!ResolveGroup(session.db, storage::RuleKindString(*kind), args[1], true, &g_id, &created, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  // A failed insert counts as a database error (exit 3), while an unknown or invalid group is the
  // user's input (exit 1).
  const int64_t id = storage::InsertParsedRule(session.db, *kind, g_id, parsed, &message);
  if (id == 0) {
    err << "错误：" << message << "\n";
    return kExitDatabase;
  }
  if (!tx.Commit()) {
    err << "错误：导入规则失败：" << storage::DescribeFailure(session.db.error_code(), session.db.error())
        << "\n";
    return kExitDatabase;
  }
  // Reported only after a successful commit, so a group or rule named here exists in KS.db.
  if (created) out << "已创建分组 " << g_id << "（" << OneLine(args[1]) << "）\n";
  out << "已导入" << KindName(*kind) << " " << id << "（" << OneLine(parsed.name) << "）到分组 " << g_id
      << "\n";
  return kExitOk;
}

// ------------------------------------------------------------ test-pattern

int RuleTestPattern(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  std::optional<std::string> rule, file, url;
  bool ignore_case = true, global = true;
  // Needs one pattern word and exactly one of --file and --url; a second plain word is refused.
  // Matching ignores case and finds every match unless --case or --first is given.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--file" || a == "--url") && i + 1 < args.size()) {
      (a == "--file" ? file : url) = args[++i];
    } else if (a == "--case") {
      ignore_case = false;
    } else if (a == "--first") {
      global = false;
    } else if (!a.starts_with("--") && !rule) {
      rule = a;
    } else {
      err << "rule test-pattern 的参数无效: " << OneLine(a) << "\n";
      return kExitUsage;
    }
  }
  if (!rule || file.has_value() == url.has_value()) {
    err << "用法: rule test-pattern 规则 (--file 文件 | --url 网址) [--case] [--first]\n";
    return kExitUsage;
  }

  std::string source, message;
  if (file) {
    std::string bytes;
    if (!ReadWholeFile(*file, kMaxTestSourceBytes, &bytes, &message)) {
      err << "错误：" << message << "\n";
      return kExitStepFailed;
    }
    // Decoded with charset 0, the same as a fetched page below, since no rule is loaded here to
    // supply a charset.
    source = pattern::DecodePage(bytes, 0);
  } else {
    // A throwaway run state and log sink let the HTTP client work outside a run; the session's
    // cookie jar is used.
    run::RunState state;
    run::LogSink sink;
    net::HttpClient http(session.settings, state, sink, session.cookie_jar_path);
    std::string body;
    if (!http.HttpGet(*url, *url, "", false, true, body)) {
      err << "错误：访问网页失败";
      // When the client recorded a cause, it is translated and shown in parentheses before the
      // address.
      if (!http.LastCause().empty()) err << "（" << OneLine(net::CauseInChinese(http.LastCause())) << "）";
      err << "：" << OneLine(*url) << "\n";
      return kExitStepFailed;
    }
    source = pattern::DecodePage(body, 0);
  }

  const pattern::TesterRun run = pattern::RunTester(*rule, source, ignore_case, global);
  // When the tester reports empty input, its fixed message is printed instead of an empty list of
  // results.
  if (run.empty_input) {
    err << pattern::kTesterEmptyInput << "\n";
    return kExitStepFailed;
  }
  std::string matches, groups;
  // Matches and groups are numbered from 1. Group j of match n is labelled n and j+1, and
  // unreadable groups are left out while later ones keep their numbers. Example: match 2 with
  // groups {a, unreadable, c} gives blocks (2,1) and (2,3).
  for (std::size_t i = 0; i < run.matches.size(); ++i) {
    const pattern::TesterMatch& match = run.matches[i];
    const int number = static_cast<int>(i) + 1;
    matches += pattern::TesterMatchBlock(number, match.whole) + "\n";
    for (std::size_t j = 0; j < match.groups.size(); ++j) {
      if (!match.groups[j]) continue;  // a value that cannot be read is skipped
      groups += pattern::TesterGroupBlock(number, static_cast<int>(j) + 1, *match.groups[j]) + "\n";
    }
  }
  // Both lists go through ShowControls, so control characters in page text are shown rather than
  // acted on by the terminal.
  out << "匹配结果项:\n" << run::ShowControls(matches);
  out << "匹配结果子项(文章编号、标题、内容、区域等):\n" << run::ShowControls(groups);
  out.flush();
  // No match ends as a failed step, so a script can test a pattern by its exit status alone.
  return run.matches.empty() ? kExitStepFailed : kExitOk;
}

// ------------------------------------------------------------ rule test

constexpr const char* kRuleTestUsage =
    "用法: rule test 编号 阶段 [--source 文件 | --url 网址] [--item 数据项 | --page 页面 | --group 整理组]\n"
    "阶段: list-area list-analysis list-compose (在线, 取规则的下一个列表网址)\n"
    "      item page-area page-links page-compose subpage-address subpage-compose\n"
    "      url-decompose logical-compose tidy (离线, 输入取自 --source、--url 或标准输入)\n";

// Maps each step colour to an ANSI foreground code; maroon uses yellow (33). Black adds no code,
// so its lines print in the terminal's default colour.
const char* AnsiStepColour(collect::StepColour colour) {
  switch (colour) {
    case collect::StepColour::kRed: return "\033[31m";
    case collect::StepColour::kPurple: return "\033[35m";
    case collect::StepColour::kBlue: return "\033[34m";
    case collect::StepColour::kTeal: return "\033[36m";
    case collect::StepColour::kMaroon: return "\033[33m";
    case collect::StepColour::kGreen: return "\033[32m";
    case collect::StepColour::kBlack: break;
  }
  return "";
}

// Outside text as lines of the terminal: control characters made visible,
// CR LF and lone CRs as line ends.
std::string TerminalText(std::string_view text) {
  // In the shown text, a CR followed by LF is dropped so the LF alone ends the line, and a lone CR
  // becomes LF. Example: "a\r\nb\rc" gives "a\nb\nc".
  std::string shown = run::ShowControls(text);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\r') {
      if (i + 1 < shown.size() && shown[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += shown[i];
    }
  }
  return out;
}

// Parses the id, the stage and the options, checks which options the stage allows, and loads the
// collection rule. It builds the step input from the saved rule, wires output and input callbacks,
// and hands everything to RunStepTest. The exit status comes from the outcome, or from a failure
// to read input.
int RuleTest(run::Session& session, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> id_text, stage_word, source_file, url, item, page, group;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option takes the next word and may be given once. A repeated option, or one at the end
    // with no value, falls to the error branch. The first two plain words are the rule id and the
    // stage word.
    std::optional<std::string>* option = a == "--source" ? &source_file
                                         : a == "--url"  ? &url
                                         : a == "--item" ? &item
                                         : a == "--page" ? &page
                                         : a == "--group" ? &group
                                                          : nullptr;
    if (option && i + 1 < args.size() && !option->has_value()) {
      *option = args[++i];
    } else if (!a.starts_with("--") && !id_text) {
      id_text = a;
    } else if (!a.starts_with("--") && !stage_word) {
      stage_word = a;
    } else {
      err << "rule test 的参数无效: " << OneLine(a) << "\n" << kRuleTestUsage;
      return kExitUsage;
    }
  }
  // A missing or malformed id becomes 0 and fails the range check, as does an unknown stage, so
  // both give the usage text. The id must also fit in int, since the step input stores it as int.
  const int64_t rule_id = id_text ? ToId(*id_text).value_or(0) : 0;
  std::optional<collect::StepStage> stage = stage_word ? collect::StepStageFromWord(*stage_word) : std::nullopt;
  if (rule_id <= 0 || rule_id > INT32_MAX || !stage || (source_file && url)) {
    err << kRuleTestUsage;
    return kExitUsage;
  }
  const bool online = collect::IsOnlineStage(*stage);
  using collect::StepStage;
  const bool wants_item = *stage == StepStage::kDataItem;
  const bool wants_page = *stage == StepStage::kSubPageAddress || *stage == StepStage::kSubPageCompose;
  const bool wants_group = *stage == StepStage::kTidyGroup;
  // Online stages take their input from the rule's own list, so --source and --url are refused for
  // them. --item belongs only to the data-item stage, --page only to the two subpage stages, and
  // --group only to tidy.
  if ((online && (source_file || url)) || (item && !wants_item) || (page && !wants_page) ||
      (group && !wants_group)) {
    err << "rule test " << *stage_word << " 不接受所给的选项\n" << kRuleTestUsage;
    return kExitUsage;
  }

  storage::TRDataCj cj;
  storage::LoadCj(session.db, cj, std::to_string(rule_id));
  // The rule must load; its errmsg explains why when it is set, otherwise a generic not-found
  // message is shown.
  if (!cj.loaded) {
    err << "错误：" << (cj.errmsg.empty() ? std::string("未找到该采集规则") : cj.errmsg) << "\n";
    return kExitStepFailed;
  }

  // The test's input from the saved rule, as the editor would hand it on.
  collect::StepTestInput input;
  input.stage = *stage;
  input.rule_id = static_cast<int>(rule_id);
  // For the item stage the item's pattern and multiple flag are taken from MakeParaItem. An empty
  // TRDataPost is passed since no publish rule is involved.
  if (wants_item) {
    input.item_name = item.value_or("");
    if (item) {
      const storage::TRParaItem para = storage::MakeParaItem(*item, cj, storage::TRDataPost{});
      input.item_pattern = para.rule;
      input.item_multiple = para.ismulti;
    }
  }
  // GetBlock takes the named page's block from the rule's page pattern and page compose fields.
  if (wants_page) {
    input.page_name = page.value_or("");
    if (page) {
      input.page_rule = pattern::GetBlock(*page, cj.pagesrule);
      input.page_compose = pattern::GetBlock(*page, cj.pagesurl);
    }
  }
  // The list and subpage settings are copied for every stage; subpagestep is passed on as text.
  input.RLpage = cj.RLpage;
  input.RLpageurl = cj.RLpageurl;
  input.URLpage = cj.URLpage;
  input.subpageRL2 = cj.subpageRL2;
  input.subpageurl2 = cj.subpageurl2;
  input.subpagestart = cj.subpagestart;
  input.subpageend = cj.subpageend;
  input.subpagestep = std::to_string(cj.subpagestep);
  input.content_keeps_first = collect::ContentPagesKeepFirstOnly(cj);
  if (wants_group) {
    input.group_name = group.value_or("");
    // A group name with no block in the rule's tidy items is refused before the test runs, rather
    // than running with no rows.
    if (group && pattern::GetBlock(*group, cj.zhengliitem).empty()) {
      err << "错误：采集规则没有整理组“" << OneLine(*group) << "”\n";
      return kExitStepFailed;
    }
    // Each tidy rule of the group becomes an old/new text pair, in the rule's order.
    if (group)
      for (const pattern::TidyRule& rule : pattern::ReadTidyRules(cj.zhengliitem, *group))
        input.group_rows.emplace_back(rule.old_text, rule.new_text);
  }

  run::RunState state;
  run::LogSink http_log;
  net::HttpClient http(session.settings, state, http_log, session.cookie_jar_path);
  // Colour is used only when writing to the real standard output and it is a terminal. A test's
  // own stream, or redirected output, gets plain text.
  const bool colour = (&out == &std::cout) && isatty(STDOUT_FILENO);
  // ask can only return nothing on failure, so this flag records that input could not be read. It
  // overrides the step outcome at the end.
  bool input_failed = false;

  collect::StepTestIo io;
  io.state = &state;
  // Each step line is written and flushed at once, so progress shows while an online stage waits
  // on the network.
  io.line = [&](const collect::StepLine& line) {
    const char* ansi = colour ? AnsiStepColour(line.colour) : "";
    if (*ansi)
      out << ansi << TerminalText(line.text) << "\033[0m\n";
    else
      out << TerminalText(line.text) << "\n";
    out.flush();
  };
  io.message = [&](const std::string& text) { out << TerminalText(text) << "\n" << std::flush; };
  // Info lines go to err, which keeps standard output to the step lines and messages.
  io.info_log = [&](const std::string& text) { err << TerminalText(text) << "\n"; };
  // The input is read only when the test asks for it.
  const bool address_input = *stage == StepStage::kUrlDecompose || *stage == StepStage::kLogicalCompose;
  // Called only when the test needs input. The source is taken in order: --source file, then
  // --url, then standard input. Unlike test-pattern, input is decoded with the rule's own charset.
  io.ask = [&](const std::string& caption) -> std::optional<std::string> {
    std::string message;
    if (source_file) {
      std::string bytes;
      if (!ReadWholeFile(*source_file, kMaxTestSourceBytes, &bytes, &message)) {
        err << "错误：" << message << "\n";
        input_failed = true;
        return std::nullopt;
      }
      return pattern::DecodePage(bytes, cj.charset);
    }
    if (url) {
      if (address_input) return *url;  // the address itself is the input
      std::string body;
      // For rules with renderpage set, the page goes through RenderPage with the rule's cookie,
      // URL-encoding flag and render wish, instead of a plain GET.
      if (cj.renderpage) {
        // The article pages of this rule are built by script: the page
        // renderer loads it as a run would.
        net::PageRequest page;
        page.url = *url;
        page.referer = *url;
        page.cookie = cj.lgcookies;
        page.prepareUrl = cj.isurlencode;
        page.render = collect::RenderWishOf(cj, true);
        // While rendering, purple and red lines of the work pane are copied to err so render
        // problems are visible. The listener is removed as soon as RenderPage returns.
        const int listener = http_log.AddListener([&](const run::LogLine& line) {
          if (!line.clear && line.pane == run::Pane::kWork &&
              (line.colour == run::Colour::kPurple || line.colour == run::Colour::kRed))
            err << TerminalText(line.text) << "\n";
        });
        const bool rendered = net::RenderPage(http, page, body);
        http_log.RemoveListener(listener);
        if (!rendered) {
          err << "错误：渲染网页失败";
          if (!http.LastCause().empty()) err << "（" << OneLine(net::CauseInChinese(http.LastCause())) << "）";
          err << "：" << OneLine(*url) << "\n";
          input_failed = true;
          return std::nullopt;
        }
        err << "已渲染：" << OneLine(*url) << "\n";
        return body;
      }
      // A plain GET uses the rule's cookie, compression and URL-encoding settings, so the page
      // arrives as a run of this rule would fetch it.
      if (!http.HttpGet(*url, *url, cj.lgcookies, cj.Compresspage, cj.isurlencode, body)) {
        err << "错误：访问网页失败";
        if (!http.LastCause().empty()) err << "（" << OneLine(net::CauseInChinese(http.LastCause())) << "）";
        err << "：" << OneLine(*url) << "\n";
        input_failed = true;
        return std::nullopt;
      }
      return pattern::DecodePage(body, cj.charset);
    }
    // The prompt goes to err and only when stdin is a terminal, so piped input runs without it.
    if (isatty(STDIN_FILENO)) err << caption << " (以 Ctrl+D 结束)\n";
    std::string bytes;
    char buffer[65536];
    // Reads 64 KiB chunks until end of input; the last short read still appends its gcount bytes.
    // The size check after each chunk stops once input passes kMaxTestSourceBytes.
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      bytes.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
      if (bytes.size() > kMaxTestSourceBytes) {
        err << "错误：输入过大，最多" << (kMaxTestSourceBytes >> 20) << "MB\n";
        input_failed = true;
        return std::nullopt;
      }
    }
    return pattern::DecodePage(bytes, cj.charset);
  };

  // StepOnline gives the online stages the database and the HTTP client; the offline stages work
  // from input alone.
  const collect::StepOutcome outcome = collect::RunStepTest(input, io, collect::StepOnline{&session.db, &http});
  out.flush();
  if (input_failed) return kExitStepFailed;
  // A failed input read takes precedence; otherwise only a test that reached a result succeeds.
  return outcome.end == collect::StepEnd::kResult ? kExitOk : kExitStepFailed;
}

// ------------------------------------------------------------ plans

int PlanAdd(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  std::optional<std::string> name, group;
  std::optional<int64_t> cj, mg, post;
  storage::NewPlan plan;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given as the last word has no value and falls to the error branch.
    const bool has_value = i + 1 < args.size();
    if (a == "--group" && has_value) {
      group = args[++i];
    } else if ((a == "--cj" || a == "--mg" || a == "--post") && has_value) {
      std::optional<int64_t> id = ToId(args[++i]);
      if (!id) {
        err << a << " 需要一个规则编号: " << OneLine(args[i]) << "\n";
        return kExitUsage;
      }
      (a == "--cj" ? cj : a == "--mg" ? mg : post) = id;
    } else if (a == "--delay" && has_value) {
      // ToId refuses 0, so the literal "0" is let through by hand; "00" and "-0" stay refused.
      // Accepted range: 0 to 99999 seconds.
      std::optional<int64_t> delay = ToId(args[++i]);
      if (args[i] == "0") delay = 0;
      if (!delay || *delay > 99999) {
        err << "--delay 需要 0 到 99999 的秒数: " << OneLine(args[i]) << "\n";
        return kExitUsage;
      }
      plan.plandelay = static_cast<int>(*delay);
    } else if (a == "--folder" && has_value) {
      // The folder is stored as given, without checking that it exists.
      plan.filepath = args[++i];
    } else if (!a.starts_with("--") && !name) {
      name = a;
    } else {
      err << "plan add 的参数无效: " << OneLine(a) << "\n";
      return kExitUsage;
    }
  }
  if (!name || !group || !cj || !mg || !post) {
    err << "用法: plan add 名称 --group 分组 --cj 采集规则编号 --mg 中间规则编号 --post 发布规则编号"
           " [--delay 秒] [--folder 目录]\n";
    return kExitUsage;
  }
  std::string message;
  // The name is checked untrimmed but stored trimmed, so leading and trailing spaces are dropped.
  if (!CheckItemName(*name, &message)) {
    err << "错误：" << message << "\n";
    return kExitUsage;
  }
  plan.name = storage::TrimText(*name);
  plan.rulecj = *cj;
  plan.rulemg = *mg;
  plan.rulepost = *post;

  // The rules are checked as the plan check of the window checks them; a
  // plan that would be refused when ticked is not added.
  storage::TRDataCj cj_rule;
  storage::LoadCj(session.db, cj_rule, std::to_string(*cj));
  storage::TRDataKey key_rule;
  storage::LoadKey(session.db, key_rule, std::to_string(*mg));
  storage::TRDataPost post_rule;
  storage::LoadPost(session.db, post_rule, std::to_string(*post));
  // All three rules are loaded and checked before anything is reported. Each Check returns
  // non-zero on failure, and the first failing one in the order cj, key, post has its errmsg
  // printed.
  for (std::string* failed : {storage::CheckCj(cj_rule) ? &cj_rule.errmsg : nullptr,
                              storage::CheckKey(key_rule) ? &key_rule.errmsg : nullptr,
                              storage::CheckPost(post_rule) ? &post_rule.errmsg : nullptr}) {
    if (failed) {
      err << "错误：" << *failed << "\n";
      return kExitStepFailed;
    }
  }

  // The group lookup or creation and the plan insert share one transaction; the rules were checked
  // before it opened.
  storage::Transaction tx(session.db, true);
  if (!tx.active()) {
    err << "错误：" << storage::DescribeFailure(session.db.error_code(), session.db.error()) << "\n";
    return kExitDatabase;
  }
  bool created = false;
  // Plan groups use the kind "plan".
  if (!ResolveGroup(session.db, "plan", *group, true, &plan.g_id, &created, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  const int64_t id = storage::InsertPlan(session.db, plan, &message);
  // A failed insert reports the insert's message; a failed commit reports the database error.
  if (id == 0 || !tx.Commit()) {
    err << "错误：" << (id == 0 ? message : "无法添加方案：" + session.db.error()) << "\n";
    return kExitDatabase;
  }
  if (created) out << "已创建分组 " << plan.g_id << "（" << OneLine(*group) << "）\n";
  out << "已添加方案 " << id << "（" << OneLine(plan.name) << "）\n";
  return kExitOk;
}

int PlanTick(run::Session& session, const std::vector<std::string>& args, bool tick, std::ostream& out,
             std::ostream& err) {
  // --all is accepted only for untick and only on its own; with tick it is looked up as a plan
  // name.
  const bool all = !tick && args.size() == 1 && args[0] == "--all";
  if (args.empty()) {
    err << (tick ? "用法: plan tick 方案(编号或名称)...\n" : "用法: plan untick 方案(编号或名称)... | --all\n");
    return kExitUsage;
  }
  // The window and `run` save the ticks when they end: a change made beside
  // them would be overwritten, so it waits until they are gone.
  run::InstanceLockResult locked = run::LockDataFolder(session.data_dir, "kestrin-cli plan");
  if (!locked.lock) {
    err << "错误：" << locked.message << "\n";
    return locked.held_by_other ? kExitFolderInUse : kExitDatabase;
  }
  run::PlanSet plans;
  // The set is loaded from the database and then given the saved ticks, so changes apply on top of
  // what is already ticked.
  plans.Load(session.db);
  for (int id : run::ParsePlanIds(session.settings.recplansel)) plans.SetTicked(id, true);

  int rc = kExitOk;
  if (all) {
    plans.SetAllTicked(false);
  } else {
    for (const std::string& word : args) {
      std::optional<int64_t> number = ToId(word);
      std::optional<int> id;
      // A number that is a plan's id is taken as that id. Any other word, including a number that
      // matches no plan, is looked up by name.
      if (number && *number <= INT32_MAX && plans.Contains(static_cast<int>(*number)))
        id = static_cast<int>(*number);
      else
        id = plans.FindByName(word);
      if (!id) {
        err << "错误：没有这个方案（或它不在任何分组中）：" << OneLine(word) << "\n";
        rc = kExitStepFailed;
        continue;
      }
      std::string message;
      // Ticking runs the full plan check. A plan that fails is also unticked, so one that was
      // already ticked does not stay ticked.
      if (tick && !ValidatePlan(session.db, *id, &message)) {
        err << "错误：" << message << "\n";
        plans.SetTicked(*id, false);
        rc = kExitStepFailed;
        continue;
      }
      plans.SetTicked(*id, tick);
      out << (tick ? "已勾选方案 " : "已取消勾选方案 ") << *id << "\n";
    }
  }
  // The ticks are saved even when some words failed, so the valid ones take effect; the exit code
  // still reports the failures.
  session.settings.recplansel = plans.RecPlanSel();
  std::string message;
  if (!storage::SaveTickedPlans(session.db, session.settings.recplansel, &message)) {
    err << "错误：" << message << "\n";
    return kExitDatabase;
  }
  return rc;
}

}  // namespace

// positional holds the plain words of the whole command, starting with "rule". For `rule test` the
// stage is the fourth word, after the id. An unknown stage, import, and any other subcommand count
// as writing.
bool IsReadOnlyRuleCommand(const std::vector<std::string>& positional) {
  if (positional.size() >= 4 && positional[0] == "rule" && positional[1] == "test") {
    // The offline tests only read the rule; the online ones move its list on.
    std::optional<collect::StepStage> stage = collect::StepStageFromWord(positional[3]);
    return stage && !collect::IsOnlineStage(*stage);
  }
  return positional.size() >= 2 && positional[0] == "rule" &&
         (positional[1] == "export" || positional[1] == "test-pattern" || positional[1] == "test-wordpress");
}

// ---------------------------------------------------------- test-wordpress

int RuleTestWordPress(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
  // Exactly one word, a positive id that fits in int; anything else prints the usage line.
  const int64_t rule_id = args.size() == 1 ? ToId(args[0]).value_or(0) : 0;
  if (rule_id <= 0 || rule_id > INT32_MAX) {
    err << "用法: rule test-wordpress 发布规则编号\n";
    return kExitUsage;
  }
  storage::TRDataPost post;
  storage::LoadPost(session.db, post, std::to_string(rule_id));
  if (!post.loaded) {
    err << "错误：" << (post.errmsg.empty() ? std::string("未找到该发布规则") : post.errmsg) << "\n";
    return kExitStepFailed;
  }
  // Only a publish rule of the WordPress kind can be probed.
  if (post.postkind != storage::kPostKindWordPress) {
    err << "错误：发布规则“" << OneLine(post.name) << "”不是WordPress发布规则\n";
    return kExitStepFailed;
  }
  run::RunState state;
  run::LogSink sink;
  net::HttpClient http(session.settings, state, sink, session.cookie_jar_path);
  // The result text goes to out on success and to err on any other outcome.
  const publish::WordPressTestResult result = publish::TestWordPress(post, http);
  if (result.outcome == publish::WordPressTest::kOk) {
    out << result.text << "\n";
    return kExitOk;
  }
  err << "错误：" << result.text << "\n";
  return kExitStepFailed;
}

int RuleCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  // rest drops the subcommand word. With no words it stays empty, no branch matches, and the usage
  // line is printed.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (!args.empty() && args[0] == "export") return RuleExport(session, rest, out, err);
  if (!args.empty() && args[0] == "import") return RuleImport(session, rest, out, err);
  if (!args.empty() && args[0] == "test-pattern") return RuleTestPattern(session, rest, out, err);
  if (!args.empty() && args[0] == "test") return RuleTest(session, rest, out, err);
  if (!args.empty() && args[0] == "test-wordpress") return RuleTestWordPress(session, rest, out, err);
  err << "用法: rule export|import|test-pattern|test|test-wordpress ...\n";
  return kExitUsage;
}

int PlanCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  // The same split as RuleCommand: the plan subcommand word is dropped and the rest goes to its
  // handler.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (!args.empty() && args[0] == "add") return PlanAdd(session, rest, out, err);
  if (!args.empty() && args[0] == "tick") return PlanTick(session, rest, true, out, err);
  if (!args.empty() && args[0] == "untick") return PlanTick(session, rest, false, out, err);
  err << "用法: plan add|tick|untick ...\n";
  return kExitUsage;
}

}  // namespace kestrin::cli
