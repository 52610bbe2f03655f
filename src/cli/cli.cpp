/*
 * The command-line front end: RunCli reads the global options (--data-dir, --db, --help,
 * --version) from anywhere among the words, checks any database name, and dispatches on the first
 * remaining word. `demo` and `where` run without opening a database; every other command gets a
 * session from run::Start, which opens it read-only for the listing commands. `run` takes the
 * data-folder lock before that session exists. Each command writes to out or err and returns an
 * exit code, and run::Shutdown closes the session afterwards.
 */
#include "cli/cli.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include "cli/demo.h"
#include "cli/exit_codes.h"
#include "cli/password_prompt.h"
#include "cli/rule_commands.h"
#include "cli/run_command.h"
#include "cli/serve_command.h"
#include "run/data_folder.h"
#include "run/instance_lock.h"
#include "run/startup.h"
#include "storage/db_copy.h"
#include "storage/local_time.h"
#include "storage/worker_list.h"

namespace kestrin::cli {
namespace {

// PrintUsage sends this text to out on --help, and to err when there is no command or the command
// is unknown.
constexpr const char* kUsage =
    "用法: kestrin-cli [--data-dir 目录] [--db postgresql://用户@主机:端口/库名] [/auto | --auto] 命令\n"
    "  --db            使用 PostgreSQL 数据库服务器 (也可用环境变量 KESTRIN_DB); 不给时使用窗口\n"
    "                  \"基本设置\"中为数据文件夹选择的数据库 (默认 KS.db); 密码从 PGPASSFILE 或\n"
    "                  ~/.pgpass 读取, 没有时在终端上询问 (不回显), 不能写在连接串中\n"
    "命令:\n"
    "  db upgrade      打开数据库并升级到当前结构, 报告所做的更改\n"
    "  db copy --to 目标 [--replace]\n"
    "                  把所用的数据库整个复制到目标 (postgresql://… 或 KS.db 文件路径),\n"
    "                  在一个事务中完成; 目标不是空的时拒绝, 除非加 --replace\n"
    "  run [--plan 方案]... [--drain] [--workers n] [--lease 秒] [--verbose] [--serve [地址:端口]]\n"
    "                  无人值守运行勾选的方案 (Ctrl+C、SIGTERM 或 SIGHUP 停止, 正在处理的文章\n"
    "                  留在队列中); --drain 采集一次后处理完队列即退出; --workers 同时处理文章的\n"
    "                  工作线程数; --lease 工作线程领取文章的租约秒数 (默认 600): 程序中途退出后,\n"
    "                  其他机器在租约到期后接手它的文章; --serve 同时提供控制台 (同 serve)\n"
    "  serve [--listen 地址:端口] [--cert 证书 --key 私钥]\n"
    "                  在浏览器中查看和操作的控制台及 Prometheus 的 /metrics (默认 127.0.0.1:8377);\n"
    "                  非本机地址需先设置控制台密码; --cert/--key 使用 HTTPS; SIGTERM 或 Ctrl+C 停止\n"
    "  serve --set-password\n"
    "                  在终端上设置控制台密码 (数据库中只保存 Argon2id 散列)\n"
    "  serve --new-metrics-token\n"
    "                  生成 /metrics 的新令牌 (Prometheus 以 Authorization: Bearer 读取), 只显示一次\n"
    "  workers         列出正在处理文章或采集列表的工作线程 (使用数据库服务器时包括其他机器的):\n"
    "                  主机、进程、线程、文章编号 (列表为 -)、方案和租约到期时间\n"
    "  plans           列出方案\n"
    "  rules           列出规则\n"
    "  queue [--plan id] [--pending] [--limit n]\n"
    "                  列出文章队列 (最后一列为处理结果的说明)\n"
    "  settle --posted|--resend 文章编号...\n"
    "                  处理发布结果未知的文章 (错误 11): 核对目标网站后, 标记为已发布,\n"
    "                  或放回队列在下次运行时重新发送\n"
    "  rule export 类型 编号 [文件] [--with-secrets]\n"
    "                  导出规则文本 (GBK; 类型 cj、key 或 post; 无文件时写到标准输出;\n"
    "                  FTP 密码、代理密码、帐号列表、发布 Cookies 和 WordPress 应用程序密码只在 --with-secrets 时导出)\n"
    "  rule import 类型 分组 文件\n"
    "                  导入规则文本到分组 (编号或名称; 没有该名称的分组时新建)\n"
    "  rule test-pattern 规则 (--file 文件 | --url 网址) [--case] [--first]\n"
    "                  像规则测试窗口一样列出匹配结果 (--case 区分大小写, --first 只取第一项)\n"
    "  rule test 编号 阶段 [--source 文件 | --url 网址] [--item 数据项 | --page 页面 | --group 整理组]\n"
    "                  采集规则的单步测试, 输出信息窗的内容; 阶段: list-area list-analysis\n"
    "                  list-compose (在线, 像运行时一样轮换列表网址) item subpage-address\n"
    "                  subpage-compose page-area page-links page-compose url-decompose\n"
    "                  logical-compose tidy (离线: 输入取自 --source、--url 或标准输入;\n"
    "                  url-decompose 与 logical-compose 的 --url 即为要分解的网址)\n"
    "  rule test-wordpress 编号\n"
    "                  检查 WordPress 发布规则的网站地址、登录和发布权限, 说明哪里不对\n"
    "  plan add 名称 --group 分组 --cj 编号 --mg 编号 --post 编号 [--delay 秒] [--folder 目录]\n"
    "                  添加方案 (规则需通过方案检查)\n"
    "  plan tick 方案... | plan untick 方案... | plan untick --all\n"
    "                  勾选或取消勾选方案 (编号或名称), 供 run 使用\n"
    "  settings        列出全部设置 (密码和密钥以 ****** 显示)\n"
    "  settings set 名称 值\n"
    "                  修改一项设置 (按设置窗口的规则检查; 值为 - 时从标准输入读取)\n"
    "  demo            演示: 在本机启动来源网站和目标网站, 建立规则和方案并运行到底\n"
    "                  (不访问网络; 不给 --data-dir 时使用新的临时数据文件夹)\n"
    "  where           显示所用的数据文件夹\n"
    "  --version       显示版本\n"
    "同一数据文件夹只能由一个程序运行 (窗口或 run); plans、rules、queue、settings、where 不受限制; settings set、plan tick/untick 等它结束后才能执行。\n";

// An empty explicit_dir means no --data-dir was given, so the folder comes from whatever else
// CurrentDataFolderInputs gathers.
std::string DataFolder(const std::string& explicit_dir) {
  return run::ResolveDataFolder(run::CurrentDataFolderInputs(explicit_dir));
}

void PrintUsage(std::ostream& out, const std::string& explicit_dir) {
  out << kUsage << "数据文件夹: " << DataFolder(explicit_dir) << "\n" << kExitCodeHelp;
}

// Only reports: the upgrade itself has already happened in run::Start, which filled created and
// upgrade_changes. Always returns 0.
int DbUpgrade(run::Session& session, std::ostream& out) {
  out << "数据库: " << storage::MaskedDatabaseName(session.database_path) << "\n";
  if (session.created) out << "已创建新数据库\n";
  if (session.upgrade_changes.empty()) {
    out << "数据库结构已是最新\n";
  } else {
    for (const auto& change : session.upgrade_changes) out << change << "\n";
    out << "数据库升级完成\n";
  }
  return 0;
}

// A database named on the command line or in the environment (`what` says
// where): a server as a postgresql:// URI, or a KS.db file where `file_ok`.
// libpq's key=value form is refused: taken as a file name it would create
// a file named after its words, a password among them. A connection string
// with a password in it would stand on the command line (visible to every
// user) or in the environment: refused. Neither is shown unmasked.
// kExitOk when the name may be used.
int CheckDatabaseName(const std::string& name, const char* what, bool file_ok, std::ostream& err) {
  // A name that is not a server URI passes only as a file, and only where file_ok. For example,
  // "host=h user=u" is refused even with file_ok. With file_ok false (the --db case), every
  // non-server name is refused.
  if (!storage::Database::IsServerName(name)) {
    if (file_ok && !storage::IsKeywordConnectionString(name)) return kExitOk;
    err << "错误：" << what << " 应为 postgresql://用户@主机:端口/库名"
        << (file_ok ? " 或 KS.db 文件路径（不接受“键=值”形式的连接串）" : "") << "\n";
    return kExitUsage;
  }
  if (storage::ConnectionCarriesPassword(name)) {
    err << "错误：连接串中不能含密码 (" << storage::MaskedDatabaseName(name)
        << ")；请把密码写在 PGPASSFILE 或 ~/.pgpass 中\n";
    return kExitUsage;
  }
  return kExitOk;
}

// rest[0] is "copy", so parsing starts at 1. The forms are "--to X", "--to=X" and "--replace", and
// a later --to overrides an earlier one. A trailing "--to" with no value falls through to the
// unknown-argument error.
int DbCopy(run::Session& session, const std::vector<std::string>& rest, const run::PasswordQuestion& ask_password,
           std::ostream& out, std::ostream& err) {
  std::string target;
  bool replace = false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--to" && i + 1 < rest.size()) {
      target = rest[++i];
    } else if (rest[i].starts_with("--to=")) {
      target = rest[i].substr(5);
    } else if (rest[i] == "--replace") {
      replace = true;
    } else {
      // The unknown word is printed masked because it may be a connection string.
      err << "db copy: 未知参数 " << storage::MaskedDatabaseName(rest[i]) << "\n";
      return kExitUsage;
    }
  }
  if (target.empty()) {
    err << "db copy 需要 --to 目标 (postgresql://… 或 KS.db 文件路径)\n";
    return kExitUsage;
  }
  const std::string shown = storage::MaskedDatabaseName(target);
  // Runs before any target is opened, so a target carrying a password or in key=value form never
  // reaches Open.
  if (const int refused = CheckDatabaseName(target, "db copy 的 --to", true, err); refused != kExitOk)
    return refused;
  // The two names are compared as text.
  if (target == session.database_path) {
    err << "错误：目标就是所用的数据库：" << shown << "\n";
    return kExitUsage;
  }
  storage::Database to;
  // A server target goes through the same password question as --db; a file target is opened, and
  // created if need be, by Database::Open.
  if (storage::Database::IsServerName(target)) {
    // A server asks for its password as the --db server does.
    std::string failure;
    if (!run::OpenServerAsking(to, target, storage::Database::Mode::kReadWrite, ask_password, &failure)) {
      err << "错误：无法打开目标数据库：" << failure << "\n";
      return kExitDatabase;
    }
  } else if (!to.Open(target)) {
    err << "错误：无法打开目标数据库 " << shown << ": " << to.error() << "\n";
    return kExitDatabase;
  }
  out << "复制 " << storage::MaskedDatabaseName(session.database_path) << " → " << shown << "\n";
  // replace decides whether a target that already holds data is overwritten or refused.
  storage::CopyResult copied = storage::CopyDatabase(session.db, to, replace);
  if (!copied.ok) {
    err << "错误：" << copied.message << "\n";
    return kExitDatabase;
  }
  // Row counts are summed in int64_t across tables for the closing line.
  int64_t total = 0;
  for (const auto& [table, rows] : copied.rows) {
    out << "  " << table << ": " << rows << " 行\n";
    total += rows;
  }
  out << "复制完成，共 " << total << " 行\n";
  return kExitOk;
}

int WorkersCommand(run::Session& session, std::ostream& out, std::ostream& err) {
  std::vector<storage::WorkerInHand> workers;
  if (!storage::ListWorkersInHand(session.db, workers)) {
    err << "错误：无法读取工作线程：" << session.db.error() << "\n";
    return kExitDatabase;
  }
  if (workers.empty()) {
    out << "没有正在工作的线程\n";
    return kExitOk;
  }
  out << "主机\t进程\t线程\t文章\t方案\t租约到期\n";
  for (const auto& w : workers) {
    // An article of 0 is printed as "-", and so is a lease of 0 or less; a positive lease is shown
    // as local time. process_gone adds a note that the entry is released at the next claim.
    out << w.host << "\t" << w.pid << "\t" << w.worker << "\t" << (w.article ? std::to_string(w.article) : "-")
        << "\t" << w.planid << "\t"
        << (w.lease > 0 ? storage::FormatLocalTime(static_cast<std::time_t>(w.lease), "%Y-%m-%d %H:%M:%S") : "-")
        << (w.process_gone ? "\t进程已退出，下次领取时释放" : "") << "\n";
  }
  return kExitOk;
}

}  // namespace

// password_terminal is a terminal descriptor to ask passwords on; a negative value means no
// password is ever asked. Returns an exit code.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int password_terminal) {
  run::StartOptions options;
  std::vector<std::string> positional;
  bool help = false;
  bool database_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "settings set" every word is the name or the value, whatever it
    // looks like.
    if (positional.size() >= 2 && positional[0] == "settings" && positional[1] == "set") {
      // For example, in "settings set x --help", "--help" is stored as the value instead of
      // printing the usage.
      positional.push_back(a);
      continue;
    }
    // Answers at once, ignoring every later word.
    if (a == "--version" || a == "-v") {
      out << "2.2.4\n";
      return 0;
    }
    if (a == "--help" || a == "-h") {
      // Usage is printed only after the loop, so a --data-dir given after --help still shows in
      // the folder line.
      help = true;
      continue;
    }
    if (a == "--data-dir") {
      if (i + 1 >= args.size()) {
        err << "--data-dir 需要一个目录\n";
        return kExitUsage;
      }
      options.data_dir = args[++i];
      continue;
    }
    if (a.starts_with("--data-dir=")) {
      options.data_dir = a.substr(11);
      continue;
    }
    if (a == "--db" || a.starts_with("--db=")) {
      if (a == "--db" && i + 1 >= args.size()) {
        err << "--db 需要一个连接串 (postgresql://用户@主机:端口/库名)\n";
        return kExitUsage;
      }
      // With "--db=" the database stays empty, but database_given still blocks KESTRIN_DB, so the
      // data folder's own database is used.
      options.database = a == "--db" ? args[++i] : a.substr(5);
      database_given = true;
      continue;
    }
    // Every word that is not a global option is passed on in options.args. Words
    // run::IsAutoArgument accepts (such as /auto) are kept out of positional, so they never count
    // as the command.
    options.args.push_back(a);
    if (!run::IsAutoArgument(a)) positional.push_back(a);
  }
  if (help) {
    PrintUsage(out, options.data_dir);
    return kExitOk;
  }
  // The environment is consulted only when neither --db form appeared, and only when it is set and
  // not empty.
  if (!database_given)
    if (const char* env = std::getenv("KESTRIN_DB"); env && *env) options.database = env;
  // file_ok is false: --db and KESTRIN_DB must name a server.
  if (!options.database.empty())
    if (const int refused = CheckDatabaseName(options.database, "--db 或 KESTRIN_DB", false, err); refused != kExitOk)
      return refused;
  if (positional.empty()) {
    PrintUsage(err, options.data_dir);
    return kExitUsage;
  }
  // Both run before any lock or session, so they work even while another program holds the folder.
  if (positional[0] == "demo") return DemoCommand(options.data_dir, {positional.begin() + 1, positional.end()}, out, err);
  if (positional[0] == "where") {
    std::string folder = DataFolder(options.data_dir);
    out << folder << "\n";
    return kExitOk;
  }

  // `run` works on the folder alone: the lock is taken before the database
  // is opened, so a second start neither upgrades nor saves anything.
  std::unique_ptr<run::InstanceLock> lock;
  if (positional[0] == "run") {
    std::string folder = DataFolder(options.data_dir);
    std::string error;
    // The folder must exist privately before a lock file can be placed in it.
    if (!run::EnsurePrivateFolder(folder, &error)) {
      err << "错误：" << error << "\n";
      return kExitDatabase;
    }
    run::InstanceLockResult locked = run::LockDataFolder(folder, "kestrin-cli run");
    if (!locked.lock) {
      err << "错误：" << locked.message << "\n";
      // Only a lock held by another program gives kExitFolderInUse; any other failure to lock is a
      // database-class error.
      return locked.held_by_other ? kExitFolderInUse : kExitDatabase;
    }
    // lock is declared before start, so it is destroyed after the session at return and is held
    // until after Shutdown.
    lock = std::move(locked.lock);
  }

  // A password the server wants and the password file lacks is asked on the
  // terminal, never taken from an argument.
  if (password_terminal >= 0)
    options.ask_password = [&err, password_terminal](const std::string& shown) {
      return AskPasswordOnTerminal(password_terminal, err, shown);
    };
  // `settings` with no further word only lists, so it opens read-only; `settings set` does not.
  options.read_only = positional[0] == "plans" || positional[0] == "workers" || positional[0] == "queue" || positional[0] == "rules" ||
                      IsReadOnlyRuleCommand(positional) || (positional[0] == "settings" && positional.size() == 1);
  run::StartResult start = run::Start(options);
  // Any failure to open, upgrade or authenticate ends here with kExitDatabase and Start's message.
  if (!start.session) {
    err << "错误：" << start.message << "\n";
    return kExitDatabase;
  }
  run::Session& session = *start.session;
  // Stays kExitUsage only when no branch matches, that is, for an unknown command.
  int rc = kExitUsage;
  std::vector<std::string> rest(positional.begin() + 1, positional.end());
  if (positional[0] == "db" && positional.size() >= 2 && positional[1] == "upgrade") {
    rc = DbUpgrade(session, out);
  } else if (positional[0] == "db" && positional.size() >= 2 && positional[1] == "copy") {
    rc = DbCopy(session, rest, options.ask_password, out, err);
  } else if (positional[0] == "run") {
    rc = RunCommand(session, rest, out, err);
  } else if (positional[0] == "serve") {
    rc = ServeCommand(session, rest, password_terminal, out, err);
  } else if (positional[0] == "workers") {
    rc = WorkersCommand(session, out, err);
  } else if (positional[0] == "plans") {
    rc = PlansCommand(session, rest, out, err);
  } else if (positional[0] == "rules") {
    rc = RulesCommand(session, rest, out, err);
  } else if (positional[0] == "settings") {
    rc = SettingsCommand(session, rest, out, err);
  } else if (positional[0] == "queue") {
    rc = QueueCommand(session, rest, out, err);
  } else if (positional[0] == "settle") {
    rc = SettleCommand(session, rest, out, err);
  } else if (positional[0] == "rule" || positional[0] == "plan") {
    // Both handlers share one signature, so the function is chosen and then called once.
    rc = (positional[0] == "rule" ? RuleCommand : PlanCommand)(session, rest, out, err);
  } else {
    err << "未知命令: " << positional[0] << "\n";
    PrintUsage(err, options.data_dir);
  }
  // Reached after every command, an unknown one included, so the session opened above is always
  // shut down.
  run::Shutdown(session);
  return rc;
}

}  // namespace kestrin::cli
