#include "run/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

TEST(InstanceLock, AFolderThatCannotHoldTheFileIsSaid) {
  InstanceLockResult r = LockDataFolder("/nonexistent-kestrin-folder/x", "kestrin");
  EXPECT_FALSE(r.lock);
  EXPECT_FALSE(r.held_by_other);
  EXPECT_NE(r.message.find("无法打开锁文件"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace kestrin::run
