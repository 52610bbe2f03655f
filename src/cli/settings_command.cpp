// `settings` and `settings set NAME VALUE`: the settings row for headless
// users, with the settings editor's rules.
#include <iostream>
#include <string>

#include "cli/exit_codes.h"
#include "cli/run_command.h"
#include "run/instance_lock.h"
#include "run/log_sink.h"
#include "storage/settings.h"
#include "run/startup.h"
#include "storage/settings_store.h"

namespace kestrin::cli {
namespace {

// A value on one line: line breaks and tabs written as \r, \n and \t, other
// control characters made visible.
std::string OneLineValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return run::ShowControls(out);
}

std::string Shown(const storage::SettingInfo& info, const std::string& value) {
  return info.secret ? storage::MaskSecret(value) : OneLineValue(value);
}

int ListSettings(run::Session& session, std::ostream& out, std::ostream& err) {
  auto values = storage::ReadSettingColumns(session.db);
  if (values.empty()) {
    err << "错误：设置表[base]中没有记录\n";
    return kExitDatabase;
  }
  out << "名称\t值\t说明\n";
  for (const auto& [name, value] : values) {
    const storage::SettingInfo* info = storage::FindSetting(name);
    if (!info) continue;
    out << name << '\t' << Shown(*info, value) << '\t' << info->help << '\n';
  }
  return kExitOk;
}

int SetSetting(run::Session& session, const std::string& name, std::string input, std::ostream& out,
               std::ostream& err, std::istream& in) {
  const storage::SettingInfo* info = storage::FindSetting(name);
  if (!info) {
    err << "未知的设置项: " << run::ShowControls(name) << " (kestrin-cli settings 列出全部设置项)\n";
    return kExitUsage;
  }
  if (input == "-") {
    // A secret need not appear in the process list or the shell history.
    std::getline(in, input);
    if (!input.empty() && input.back() == '\r') input.pop_back();
  }
  std::string value;
  std::string problem = storage::CheckSettingValue(*info, input, value);
  if (!problem.empty()) {
    err << "设置项 " << info->name << " 的值无效: " << problem << " (未作更改)\n";
    return kExitUsage;
  }
  // The window and `run` save the settings when they end: a change made
  // beside them would be overwritten, so it waits until they are gone.
  run::InstanceLockResult locked = run::LockDataFolder(session.data_dir, "kestrin-cli settings");
  if (!locked.lock) {
    err << "错误：" << locked.message << "\n";
    return locked.held_by_other ? kExitFolderInUse : kExitDatabase;
  }
  std::string error;
  if (!storage::WriteSettingColumn(session.db, *info, value, &error)) {
    err << "错误：设置项 " << info->name << " 保存失败: " << error << "\n";
    return kExitDatabase;
  }
  // The record follows the table, so the shutdown saves what is now stored.
  storage::LoadSettings(session.db, session.settings);
  out << "已设置 " << info->name << " = " << Shown(*info, value) << "\n";
  return kExitOk;
}

}  // namespace

int SettingsCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  if (args.empty()) return ListSettings(session, out, err);
  if (args[0] == "set" && args.size() == 3) return SetSetting(session, args[1], args[2], out, err, std::cin);
  err << "用法: kestrin-cli settings | kestrin-cli settings set 名称 值 (值为 - 时从标准输入读取一行)\n";
  return kExitUsage;
}

}  // namespace kestrin::cli
