// The exit status of kestrin-cli, one table for the program, its --help and
// the README.
#pragma once

namespace kestrin::cli {

enum ExitCode : int {
  kExitOk = 0,            // everything asked for was done
  kExitStepFailed = 1,    // a list or article step failed (or nothing to run); a rule
                          // or plan command refused its input
  kExitUsage = 2,         // bad arguments or an unknown command
  kExitDatabase = 3,      // KS.db cannot be opened, upgraded or written
  kExitFolderInUse = 4,   // another program holds the data folder
  kExitSigHup = 129,      // stopped by SIGHUP (128 + 1)
  kExitSigInt = 130,      // stopped by SIGINT / Ctrl+C (128 + 2)
  kExitSigTerm = 143,     // stopped by SIGTERM (128 + 15)
};

// The table as --help prints it.
inline constexpr const char* kExitCodeHelp =
    "退出码:\n"
    "  0    全部完成\n"
    "  1    有步骤失败 (列表或文章处理失败, 或没有可运行的方案);\n"
    "       rule/plan 命令: 输入被拒绝 (规则文本无效、方案检查未通过、没有匹配等)\n"
    "  2    用法错误\n"
    "  3    数据库无法打开、升级或写入\n"
    "  4    数据文件夹正被另一个程序使用\n"
    "  129  因 SIGHUP 停止\n"
    "  130  因 SIGINT (Ctrl+C) 停止\n"
    "  143  因 SIGTERM 停止\n";

}  // namespace kestrin::cli
