/*
 * Runs the `demo` command. It prepares an empty private data folder, starts the local demo sites,
 * writes the three rule texts and imports them, adds a plan and drains it. Every setup step and
 * each drain is a separate RunCli call on that folder, so the demo goes through the same command
 * code a user would. It then counts the outcomes from KS.db (opened read-only) and from the upload
 * folder. It also reads the target's tallies from the sites object, which must stay alive until
 * then.
 */
#include "cli/demo.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "cli/exit_codes.h"
#include "run/data_folder.h"
#include "run/database_choice.h"
#include "demo/demo_site.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/rule_text.h"

namespace kestrin::cli {
namespace {

namespace fs = std::filesystem;

// Runs one command of this program on the demo folder; its output is shown
// only when it fails.
bool Step(const std::string& dir, std::vector<std::string> args, std::ostream& err) {
  // The folder option goes first so every step runs on the demo folder. After the insert, args[2]
  // is the command word and args[3] its first argument, which the error line prints.
  args.insert(args.begin(), {"--data-dir", dir});
  // Both streams are captured. A passing step prints nothing; a failing step's captured output is
  // appended after the error line, so the user sees why it failed.
  std::ostringstream out, fail;
  if (RunCli(args, out, fail) == kExitOk) return true;
  err << "错误：演示准备失败（" << args[2] << " " << (args.size() > 3 ? args[3] : "") << "）\n"
      << out.str() << fail.str();
  return false;
}

// Writes the bytes raw, replacing any existing file. The result is the stream state after the
// flush, so an open failure or a short write gives false.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return static_cast<bool>(f.flush());
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// Refuses any argument, then prepares the folder, sites, logo, rules and plan in that order,
// returning at the first failure. Each failure maps to an exit code: usage for an unsuitable
// folder, database for file and folder problems, and step failure for the sites or a setup
// command.
int DemoCommand(const std::string& data_dir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  if (!args.empty()) {
    err << "demo 不接受参数: " << args[0] << "\n";
    return kExitUsage;
  }
  std::string dir = data_dir;
  std::error_code ec;
  // With no folder given, mkdtemp replaces the trailing XXXXXX in place and creates the folder, so
  // pattern then holds the real path. A failure of temp_directory_path sets ec, which this check
  // also catches.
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
  } else if (fs::exists(fs::symlink_status(fs::path(dir) / run::kDatabaseChoiceFileName, ec))) {
    // The folder names a database server: the demo's plans would go there.
    err << "错误：" << dir << " 已选择数据库服务器；演示只使用新的空文件夹（不给 --data-dir 时自动新建）\n";
    return kExitUsage;
  }
  // Readable by the user only, as every data folder.
  std::string folder_error;
  // Runs for a new folder and for a given one alike. A failure counts as a database-class error,
  // like the other folder problems.
  if (!run::EnsurePrivateFolder(dir, &folder_error)) {
    err << "错误：" << folder_error << "\n";
    return kExitDatabase;
  }

  demo::DemoSites sites;
  std::string error;
  // The sites start before any rule file or KS.db is created, so a failure here leaves only the
  // empty folder.
  if (!sites.Start(&error)) {
    err << "错误：无法在 127.0.0.1 上启动演示网站：" << error << "\n";
    return kExitStepFailed;
  }
  // The logo of the watermark.
  const std::string logo_path = (fs::path(dir) / "demo-logo.png").string();
  // The middle rule text below is built with this path, so the logo must be written before that
  // rule is imported and run.
  if (!WriteFile(logo_path, sites.logo())) {
    err << "错误：无法生成水印图片 " << logo_path << "\n";
    return kExitDatabase;
  }
  out << "Kestrin 演示：本机运行，不访问网络\n"
      << "  来源网站: " << sites.SourceUrl() << "（GBK 与 UTF-8 两个列表页，两级采集页，内容分页，图片，动态下载）\n"
      << "  目标网站: " << sites.TargetUrl() << "（检查、发布和回复接口）\n"
      << "  FTP 上传: 未启用（演示不带 FTP 服务器，文件只保存在本地 upload 文件夹）\n"
      << "  数据文件夹: " << dir << "\n\n";

  // The three rules as rule texts, imported and tied into a plan.
  const fs::path rules = fs::path(dir) / "demo-rules";
  // The error is not checked here; if the folder is missing, writing the first rule file fails and
  // is reported.
  fs::create_directories(rules, ec);
  // One rule to import: its kind, the file name inside demo-rules, the group to import into, and
  // the rule text from the sites.
  struct RuleFile {
    storage::RuleKind kind;
    const char* file;
    const char* group;
    std::string text;
  };
  const RuleFile files[] = {
      {storage::RuleKind::kCj, "cj.txt", demo::kDemoGroup, sites.CollectionRuleText()},
      {storage::RuleKind::kKey, "key.txt", demo::kDemoGroup, sites.MiddleRuleText(logo_path)},
      {storage::RuleKind::kPost, "post.txt", demo::kDemoGroup, sites.PublishRuleText()},
  };
  for (const auto& f : files) {
    std::string bytes, message;
    const std::string path = (rules / f.file).string();
    // The text goes through the same byte form that `rule import` reads back, so the demo uses the
    // real import path.
    if (!storage::RuleTextFileBytes(f.text, &bytes, &message) || !WriteFile(path, bytes)) {
      err << "错误：无法写入规则文本 " << path << " " << message << "\n";
      return kExitDatabase;
    }
    // Imported in the order cj, key, post into a fresh database. The plan below names each rule by
    // id 1, which relies on each kind getting its first id here.
    if (!Step(dir, {"rule", "import", storage::RuleKindString(f.kind), f.group, path}, err)) return kExitStepFailed;
  }
  // A delay of 0 keeps the drain from pausing between articles. The plan's group is created by
  // name, since none exists yet.
  if (!Step(dir, {"plan", "add", demo::kDemoPlanName, "--group", "演示", "--cj", "1", "--mg", "1", "--post", "1", "--delay", "0"},
            err))
    return kExitStepFailed;
  out << "已导入采集规则、中间规则（关键词 Kestrin，敏感词“" << demo::kDemoSensitiveWord
      << "”，同义词 2 条，水印标志）和发布规则，并建立方案“" << demo::kDemoPlanName << "”\n\n";

  // The plan, run to the end by the same code as `run --drain`. A drain
  // reads one list page per plan: one pass for each of the two list pages.
  int rc = kExitOk;
  // A second pass runs only if the first returned 0. A failing pass's code stays in rc and is
  // returned after the summary is printed.
  for (int pass = 1; pass <= 2 && rc == kExitOk; ++pass) {
    out << "---- 第 " << pass << " 轮: run --drain --plan " << demo::kDemoPlanName << " ----\n";
    // Unlike Step, the drain writes straight to the caller's streams, so its progress is shown.
    rc = RunCli({"--data-dir", dir, "run", "--drain", "--plan", demo::kDemoPlanName}, out, err);
  }

  // What became of the articles.
  int queued = 0, published = 0, duplicates = 0, sensitive = 0, failed = 0;
  {
    // Opened in its own block, so the database is closed again before the upload folder is walked
    // and the summary printed.
    storage::Database db;
    if (!db.Open((fs::path(dir) / "KS.db").string(), storage::Database::Mode::kReadOnly)) {
      err << "错误：无法打开 " << dir << "/KS.db\n";
      return kExitDatabase;
    }
    // All rows are listed (no plan filter, not only pending). Each row lands in at most one
    // bucket, checked in order: published, held for a sensitive word, errflag 1 (already on the
    // target), any other non-zero errflag. A row matching none counts only as queued.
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
  // Every regular file under upload counts as downloaded. Only .png files are compared with the
  // original picture; one whose bytes differ counts as watermarked. A missing upload folder sets
  // ec and leaves both counts at 0.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dir) / "upload", ec)) {
    if (!e.is_regular_file()) continue;
    ++downloaded;
    if (e.path().extension() != ".png") continue;
    const std::string bytes = ReadFile(e.path().string());
    if (!sites.IsOriginalPicture(bytes)) ++watermarked;
  }
  const demo::DemoTargetCounts counts = sites.Counts();
  const int checks = counts.checks, posts = counts.posts, replies = counts.replies;
  const int with_files = counts.with_local_files, with_synonyms = counts.with_synonyms;
  out << "\n演示结果:\n"
      << "  入队链接: " << queued << "\n"
      << "  已发布文章: " << published << "\n"
      << "  跳过（目标网站已有）: " << duplicates << "\n"
      << "  跳过（含敏感词）: " << sensitive << "\n";
  // The error line appears only when some row failed, so a clean run prints no zero for it.
  if (failed) out << "  出错: " << failed << "\n";
  out << "  下载文件: " << downloaded << "（其中加水印的图片 " << watermarked << " 张）\n"
      << "  目标网站收到: 检查 " << checks << " 次，发布 " << posts << " 次，回复 " << replies << " 次\n"
      << "  发布的正文: " << with_files << " 篇的图片地址已换成目标网站的地址，" << with_synonyms
      << " 篇做了同义词替换\n"
      << "  数据文件夹: " << dir << "\n"
      << "  查看文章队列: kestrin-cli --data-dir " << dir << " queue\n";
  // A failed drain pass decides the exit code. Otherwise a run that published nothing still ends
  // as a failed step.
  if (rc != kExitOk) return rc;
  return published > 0 ? kExitOk : kExitStepFailed;
}

}  // namespace kestrin::cli
