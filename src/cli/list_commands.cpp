/*
 * Implements the listing commands plans, rules and queue, and settle, which decides the queue rows
 * whose publish result is unknown. Each takes an opened session and the words after its command
 * word, and refuses stray words with a usage exit. The listings print a tab-separated header and
 * one row per record, with outside text passed through OneLine so each record stays on one line.
 * Only settle locks the data folder, because it changes rows a concurrent run could pick up.
 */
#include <algorithm>
#include <charconv>
#include <optional>

#include "cli/exit_codes.h"
#include "cli/run_command.h"
#include "run/instance_lock.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "run/startup.h"
#include "storage/article_queries.h"
#include "storage/errflag.h"
#include "storage/list_store.h"
#include "storage/plan_store.h"
#include "storage/rule_store.h"

namespace kestrin::cli {
namespace {

// Accepts only a complete decimal int. Empty text, trailing characters ("12x") or a value beyond
// int's range give nothing. from_chars accepts a leading '-', so callers check the sign
// themselves.
std::optional<int> ToInt(const std::string& text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Titles and names are printed on one line each, with the control
// characters of outside text made visible.
std::string OneLine(std::string text) {
  // Tabs and line ends become spaces first, because tabs separate columns and newlines separate
  // rows. ShowControls then deals with any other control characters.
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return run::ShowControls(text);
}

}  // namespace

int PlansCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
  if (!args.empty()) {
    err << "plans 不接受参数: " << args[0] << "\n";
    return 2;
  }
  // The ticks come from the saved recplansel setting, not from the plan rows. The last column
  // therefore shows what was last saved, marked with "*".
  std::vector<int> ticked = run::ParsePlanIds(session.settings.recplansel);
  out << "id\t分组\t方案\t采集规则\t中间规则\t发布规则\t文章间隔\t定时\t待处理\t勾选\n";
  for (const auto& p : storage::ListPlans(session.db)) {
    bool is_ticked = std::find(ticked.begin(), ticked.end(), p.id) != ticked.end();
    out << p.id << '\t' << OneLine(p.group_name) << '\t' << OneLine(p.name) << '\t' << p.rulecj
        << '\t' << p.rulemg << '\t' << p.rulepost << '\t' << p.plandelay << '\t'
        << (p.istime ? 1 : 0) << '\t' << p.pending << '\t' << (is_ticked ? "*" : "") << '\n';
  }
  return 0;
}

int RulesCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
  if (!args.empty()) {
    err << "rules 不接受参数: " << args[0] << "\n";
    return 2;
  }
  out << "类型\tid\t分组\t名称\n";
  for (const auto& r : storage::ListRules(session.db))
    out << r.kind << '\t' << r.id << '\t' << OneLine(r.group_name) << '\t' << OneLine(r.name) << '\n';
  return 0;
}

int QueueCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
  // With no --plan the queue of every plan is listed. limit stays 0 unless --limit is given, and
  // is passed to ListQueue as it is.
  std::optional<int> plan;
  bool pending = false;
  int limit = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pending") {
      pending = true;
    } else if ((a == "--plan" || a == "--limit") && i + 1 < args.size()) {
      std::optional<int> value = ToInt(args[++i]);
      if (!value || *value < 0) {
        err << a << " 需要一个数字: " << args[i] << "\n";
        return 2;
      }
      if (a == "--plan")
        plan = *value;
      else
        limit = *value;
    } else {
      err << "queue 的参数无效: " << a << "\n";
      return 2;
    }
  }
  out << "id\tplanid\ttitle\tpostflag\tchkflag\tactionflag\terrflag\t说明\n";
  // ErrflagLabel adds a readable explanation column for the numeric errflag.
  for (const auto& r : storage::ListQueue(session.db, plan, pending, limit))
    out << r.id << '\t' << r.planid << '\t' << OneLine(r.title) << '\t' << r.postflag << '\t'
        << r.chkflag << '\t' << r.actionflag << '\t' << r.errflag << '\t' << storage::ErrflagLabel(r.errflag)
        << '\n';
  return 0;
}

int SettleCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err) {
  constexpr const char* kUsage = "用法: settle --posted|--resend 文章编号...\n";
  // The mode word must come first and be followed by at least one id.
  if (args.size() < 2 || (args[0] != "--posted" && args[0] != "--resend")) {
    err << kUsage;
    return kExitUsage;
  }
  const bool posted = args[0] == "--posted";
  std::vector<int64_t> ids;
  for (size_t i = 1; i < args.size(); ++i) {
    std::optional<int> id = ToInt(args[i]);
    // Ids are parsed as int, so a number beyond int's range is refused even though ids are kept as
    // int64.
    if (!id || *id <= 0) {
      err << "文章编号无效: " << args[i] << "\n" << kUsage;
      return kExitUsage;
    }
    ids.push_back(*id);
  }
  // A run beside this would take a row sent back before the user meant it.
  run::InstanceLockResult locked = run::LockDataFolder(session.data_dir, "kestrin-cli settle");
  // held_by_other separates another program holding the folder (exit 4) from a lock that could not
  // be taken at all (exit 3).
  if (!locked.lock) {
    err << "错误：" << locked.message << "\n";
    return locked.held_by_other ? kExitFolderInUse : kExitDatabase;
  }
  int rc = kExitOk;
  // Each id is settled by its own call, so one unchanged id does not stop the rest. A count other
  // than 1 means that row was left as it was, and the whole command then ends as a failed step.
  for (int64_t id : ids) {
    const int64_t one[] = {id};
    if (storage::SettlePostsInDoubt(session.db, one, posted) == 1) {
      out << "文章" << id << (posted ? "：已标记为已发布\n" : "：已放回队列，下次运行时重新发送\n");
    } else {
      err << "文章" << id << "：不是发布结果未知的文章，未改动\n";
      rc = kExitStepFailed;
    }
  }
  return rc;
}

}  // namespace kestrin::cli
