#include "cli/rule_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

#include "cli/exit_codes.h"
#include "net/http_client.h"
#include "pattern/html_text.h"
#include "pattern/regex.h"
#include "pattern/rule_pattern.h"
#include "pattern/tester_run.h"
#include "pattern/text_codec.h"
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

std::optional<int64_t> ToId(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return run::ShowControls(text);
}

// Reads a whole file of at most `limit` bytes. False with a message.
bool ReadWholeFile(const std::string& path, std::size_t limit, std::string* data, std::string* message) {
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

std::string KindName(RuleKind kind) { return std::string(storage::RuleKindWord(kind)) + "规则"; }

// The rename rules of the trees: not blank, none of < > = [ ] / @ %, and
// here also no control characters.
bool CheckItemName(const std::string& name, std::string* message) {
  if (storage::TrimText(name).empty()) {
    *message = "名称不能为空";
    return false;
  }
  if (name.find_first_of("<>=[]/@%") != std::string::npos) {
    *message = "名称不能含有“< > [ ] = / @ %”等符号";
    return false;
  }
  for (char c : name) {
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
  std::optional<int64_t> id = ToId(text);
  if (id && storage::GroupOfKindExists(db, kind, *id)) {
    *g_id = *id;
    return true;
  }
  std::vector<int64_t> named = storage::GroupsNamed(db, kind, text);
  if (named.size() == 1) {
    *g_id = named[0];
    return true;
  }
  if (named.size() > 1) {
    *message = "有" + std::to_string(named.size()) + "个名为“" + OneLine(text) + "”的分组，请用分组编号";
    return false;
  }
  if (id || !create) {
    *message = "没有这个分组：" + OneLine(text);
    return false;
  }
  if (!CheckItemName(text, message)) {
    *message = "分组名称无效（" + *message + "）";
    return false;
  }
  *g_id = storage::CreateGroup(db, kind, text, message);
  *created = *g_id != 0;
  return *created;
}

// The plan check of the main window: the plan and its three rules load and
// pass their checks. False with the first failing check's message.
bool ValidatePlan(storage::Database& db, int64_t id, std::string* message) {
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
  options.include_secrets = secrets;
  storage::RuleTextResult text = storage::RuleToText(session.db, *kind, *id, options);
  if (!text.ok) {
    err << "错误：" << text.message << "\n";
    return kExitStepFailed;
  }
  std::string bytes, message;
  if (!storage::RuleTextFileBytes(text.text, &bytes, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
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
  if (!ReadWholeFile(args[2], storage::kMaxRuleTextBytes, &bytes, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  std::optional<std::string> text = storage::RuleTextFromFileBytes(bytes, &message);
  if (!text) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  // A script that names the wrong file gets a refusal, not an empty rule.
  std::optional<RuleKind> header = storage::RuleTextHeaderKind(*text);
  if (header && *header != *kind) {
    err << "错误：文件是" << KindName(*header) << "文本，不能导入为" << KindName(*kind) << "\n";
    return kExitStepFailed;
  }
  storage::ParsedRuleText parsed = storage::ParseRuleText(session.db, *kind, *text);
  if (!parsed.ok) {
    err << "错误：" << parsed.message << "\n";
    return kExitStepFailed;
  }
  if (parsed.sections == 0) {
    err << "错误：文件中没有" << KindName(*kind) << "的数据段：" << args[2] << "\n";
    return kExitStepFailed;
  }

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
    source = pattern::DecodePage(bytes, 0);
  } else {
    run::RunState state;
    run::LogSink sink;
    net::HttpClient http(session.settings, state, sink, session.cookie_jar_path);
    std::string body;
    if (!http.HttpGet(*url, *url, "", false, true, body)) {
      err << "错误：访问网页失败";
      if (!http.LastCause().empty()) err << "（" << OneLine(http.LastCause()) << "）";
      err << "：" << OneLine(*url) << "\n";
      return kExitStepFailed;
    }
    source = pattern::DecodePage(body, 0);
  }

  const pattern::TesterRun run = pattern::RunTester(*rule, source, ignore_case, global);
  if (run.empty_input) {
    err << pattern::kTesterEmptyInput << "\n";
    return kExitStepFailed;
  }
  std::string matches, groups;
  for (std::size_t i = 0; i < run.matches.size(); ++i) {
    const pattern::TesterMatch& match = run.matches[i];
    const int number = static_cast<int>(i) + 1;
    matches += pattern::TesterMatchBlock(number, match.whole) + "\n";
    for (std::size_t j = 0; j < match.groups.size(); ++j) {
      if (!match.groups[j]) continue;  // a value that cannot be read is skipped
      groups += pattern::TesterGroupBlock(number, static_cast<int>(j) + 1, *match.groups[j]) + "\n";
    }
  }
  out << "匹配结果项:\n" << run::ShowControls(matches);
  out << "匹配结果子项(文章编号、标题、内容、区域等):\n" << run::ShowControls(groups);
  out.flush();
  return run.matches.empty() ? kExitStepFailed : kExitOk;
}

// ------------------------------------------------------------ plans

int PlanAdd(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  std::optional<std::string> name, group;
  std::optional<int64_t> cj, mg, post;
  storage::NewPlan plan;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
      std::optional<int64_t> delay = ToId(args[++i]);
      if (args[i] == "0") delay = 0;
      if (!delay || *delay > 99999) {
        err << "--delay 需要 0 到 99999 的秒数: " << OneLine(args[i]) << "\n";
        return kExitUsage;
      }
      plan.plandelay = static_cast<int>(*delay);
    } else if (a == "--folder" && has_value) {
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
  for (std::string* failed : {storage::CheckCj(cj_rule) ? &cj_rule.errmsg : nullptr,
                              storage::CheckKey(key_rule) ? &key_rule.errmsg : nullptr,
                              storage::CheckPost(post_rule) ? &post_rule.errmsg : nullptr}) {
    if (failed) {
      err << "错误：" << *failed << "\n";
      return kExitStepFailed;
    }
  }

  storage::Transaction tx(session.db, true);
  if (!tx.active()) {
    err << "错误：" << storage::DescribeFailure(session.db.error_code(), session.db.error()) << "\n";
    return kExitDatabase;
  }
  bool created = false;
  if (!ResolveGroup(session.db, "plan", *group, true, &plan.g_id, &created, &message)) {
    err << "错误：" << message << "\n";
    return kExitStepFailed;
  }
  const int64_t id = storage::InsertPlan(session.db, plan, &message);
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
  plans.Load(session.db);
  for (int id : run::ParsePlanIds(session.settings.recplansel)) plans.SetTicked(id, true);

  int rc = kExitOk;
  if (all) {
    plans.SetAllTicked(false);
  } else {
    for (const std::string& word : args) {
      std::optional<int64_t> number = ToId(word);
      std::optional<int> id;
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
  session.settings.recplansel = plans.RecPlanSel();
  std::string message;
  if (!storage::SaveTickedPlans(session.db, session.settings.recplansel, &message)) {
    err << "错误：" << message << "\n";
    return kExitDatabase;
  }
  return rc;
}

}  // namespace

bool IsReadOnlyRuleCommand(const std::vector<std::string>& positional) {
  return positional.size() >= 2 && positional[0] == "rule" &&
         (positional[1] == "export" || positional[1] == "test-pattern");
}

int RuleCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (!args.empty() && args[0] == "export") return RuleExport(session, rest, out, err);
  if (!args.empty() && args[0] == "import") return RuleImport(session, rest, out, err);
  if (!args.empty() && args[0] == "test-pattern") return RuleTestPattern(session, rest, out, err);
  err << "用法: rule export|import|test-pattern ...\n";
  return kExitUsage;
}

int PlanCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (!args.empty() && args[0] == "add") return PlanAdd(session, rest, out, err);
  if (!args.empty() && args[0] == "tick") return PlanTick(session, rest, true, out, err);
  if (!args.empty() && args[0] == "untick") return PlanTick(session, rest, false, out, err);
  err << "用法: plan add|tick|untick ...\n";
  return kExitUsage;
}

}  // namespace kestrin::cli
