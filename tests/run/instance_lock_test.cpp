#include "run/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

// A child process takes the lock and waits; the parent cannot take it and
// learns the child's pid and program. Once the child is killed (no clean-up
// of its own) the kernel has dropped the lock and the parent takes it, even
// though the child's file is still there.
TEST(InstanceLock, HeldByAnotherProcessUntilItDies) {
  test::TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLockResult held = LockDataFolder(dir.path(), "kestrin");
    char c = held.lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    while (true) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  InstanceLockResult second = LockDataFolder(dir.path(), "kestrin-cli run");
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.held_by_other);
  EXPECT_EQ(second.holder_pid, child);
  EXPECT_EQ(second.holder_program, "kestrin");
  EXPECT_NE(second.message.find("正被另一个程序（kestrin）使用（进程 " + std::to_string(child) + "）"),
            std::string::npos)
      << second.message;

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(dir.File(kLockFileName)));  // a stale file
  InstanceLockResult after = LockDataFolder(dir.path(), "kestrin-cli run");
  ASSERT_TRUE(after.lock) << after.message;
  EXPECT_EQ(test::ReadFile(dir.File(kLockFileName)), std::to_string(getpid()) + "\nkestrin-cli run\n");

  // Within one process a second taker is refused too; the first lets go
  // when it goes away.
  EXPECT_FALSE(LockDataFolder(dir.path(), "again").lock);
  after.lock.reset();
  EXPECT_TRUE(LockDataFolder(dir.path(), "again").lock);
}

// Ten programs started at the same moment, on a fresh folder and on one with
// the file a crashed holder left: one takes the folder, and every other one
// names it with its process id.
TEST(InstanceLock, SimultaneousStartsAllNameTheHolder) {
  constexpr int kPrograms = 10;
  for (int round = 0; round < 200; ++round) {  // the race is narrow: many rounds
    SCOPED_TRACE(round);
    test::TempDir dir;
    if (round % 2) test::WriteFile(dir.File(kLockFileName), "2147483646\nkestrin\n");  // no such process
    int go[2], done[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kPrograms; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(go[1]);
        close(done[1]);
        char c;
        (void)!read(go[0], &c, 1);  // all start when the parent closes its end
        InstanceLockResult r = LockDataFolder(dir.path(), "kestrin-cli run");
        char line[64];
        int n = snprintf(line, sizeof line, "%d %d %d\n", r.lock ? 1 : 0, static_cast<int>(getpid()),
                         static_cast<int>(r.holder_pid));
        (void)!write(report[1], line, static_cast<size_t>(n));
        (void)!read(done[0], &c, 1);  // the holder stays until every report is in
        _exit(0);
      }
      children.push_back(child);
    }
    close(go[0]);
    close(done[0]);
    close(report[1]);
    close(go[1]);
    std::string reports;
    char buffer[256];
    for (ssize_t n; std::count(reports.begin(), reports.end(), '\n') < kPrograms &&
                    (n = read(report[0], buffer, sizeof buffer)) > 0;)
      reports.append(buffer, static_cast<size_t>(n));
    close(done[1]);
    close(report[0]);
    for (pid_t child : children) waitpid(child, nullptr, 0);

    int holders = 0, holder = 0;
    std::vector<int> named;
    std::istringstream in(reports);
    for (int locked, pid, holder_pid; in >> locked >> pid >> holder_pid;) {
      if (locked) {
        ++holders;
        holder = pid;
      } else {
        named.push_back(holder_pid);
      }
    }
    ASSERT_EQ(holders, 1) << reports;
    ASSERT_EQ(named.size(), static_cast<size_t>(kPrograms - 1)) << reports;
    for (int pid : named) EXPECT_EQ(pid, holder) << reports;
  }
}

TEST(InstanceLock, AFolderThatCannotHoldTheFileIsSaid) {
  InstanceLockResult r = LockDataFolder("/nonexistent-kestrin-folder/x", "kestrin");
  EXPECT_FALSE(r.lock);
  EXPECT_FALSE(r.held_by_other);
  EXPECT_NE(r.message.find("无法打开锁文件"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace kestrin::run
