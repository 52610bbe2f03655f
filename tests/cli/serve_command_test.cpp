// `kestrin-cli serve` as a service runs it: it refuses an address beyond
// loopback without a console password, and SIGTERM ends it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/exit_codes.h"
#include "cli_runner.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrin::cli {
namespace {

TEST(ServeCommand, RefusesAnAddressBeyondLoopbackWithoutAPassword) {
  test::TempDir dir;
  CliRun r = Cli({"--data-dir", dir.path(), "serve", "--listen", "0.0.0.0:" + std::to_string(test::FreeLoopbackPort())});
  EXPECT_EQ(r.rc, kExitUsage);
  EXPECT_NE(r.err.find("kestrin-cli serve --set-password"), std::string::npos) << r.err;
  CliRun bad = Cli({"--data-dir", dir.path(), "serve", "--listen", "127.0.0.1"});
  EXPECT_EQ(bad.rc, kExitUsage);
  // Without a terminal no password is set.
  CliRun set = Cli({"--data-dir", dir.path(), "serve", "--set-password"});
  EXPECT_EQ(set.rc, kExitUsage);
  EXPECT_NE(set.err.find("终端"), std::string::npos) << set.err;
}

#ifdef KESTRIN_CLI_PROGRAM
TEST(ServeCommand, SigtermEndsItCleanly) {
  test::TempDir dir;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, kExitOk);
  const int port = test::FreeLoopbackPort();
  std::vector<std::string> argv_text = {KESTRIN_CLI_PROGRAM, "--data-dir=" + dir.path(), "serve", "--listen",
                                        "127.0.0.1:" + std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir.File("out.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = test::PortAccepts(port);
  }
  EXPECT_TRUE(up);
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "serve did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitOk);
  const std::string printed = test::ReadFile(out);
  EXPECT_NE(printed.find("控制台：http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << printed;
  EXPECT_NE(printed.find("控制台已停止"), std::string::npos) << printed;
  EXPECT_FALSE(test::PortAccepts(port));
}
#endif

}  // namespace
}  // namespace kestrin::cli
