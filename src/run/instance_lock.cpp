#include "run/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kestrin::run {
namespace {

// The holder's record: its pid on the first line, its program on the second.
void ReadHolder(int fd, pid_t& pid, std::string& program) {
  pid = 0;
  program.clear();
  char buffer[256];
  ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return;
  std::string text(buffer, static_cast<size_t>(n));
  size_t eol = text.find('\n');
  try {
    long value = std::stol(text.substr(0, eol));
    if (value > 0) pid = static_cast<pid_t>(value);
  } catch (...) {
  }
  if (eol != std::string::npos) {
    program = text.substr(eol + 1);
    if (size_t end = program.find('\n'); end != std::string::npos) program.resize(end);
  }
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool WriteAll(int fd, const std::string& text) {
  return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// A file in `folder` that nobody else can see yet, holding `record` and
// locked by us. The record is in place before the file gets its name, so a
// program that finds the lock taken always finds the holder's record with it.
// Answers the descriptor and, for a named stand-in, its name (to remove).
int LockedRecord(const std::string& folder, const std::string& record, std::string* temp_name,
                 std::string* error) {
  temp_name->clear();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a name of our own instead.
    *temp_name = (std::filesystem::path(folder) /
                  (std::string(kLockFileName) + "." + std::to_string(getpid()) + ".tmp"))
                     .string();
    unlink(temp_name->c_str());
    fd = open(temp_name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (!WriteAll(fd, record) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = std::strerror(errno);
    close(fd);
    if (!temp_name->empty()) unlink(temp_name->c_str());
    return -1;
  }
  return fd;
}

// Gives the locked record the lock file's name; false with errno (EEXIST:
// the name is taken).
bool Publish(int fd, const std::string& temp_name, const std::string& path) {
  if (!temp_name.empty()) return link(temp_name.c_str(), path.c_str()) == 0;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the flock
}

InstanceLockResult LockDataFolder(const std::string& data_dir, const std::string& program) {
  InstanceLockResult result;
  const std::string path = (std::filesystem::path(data_dir) / kLockFileName).string();
  const std::string record = std::to_string(getpid()) + "\n" + program + "\n";
  std::string temp_name, error;
  const int fd = LockedRecord(data_dir, record, &temp_name, &error);
  if (fd < 0) {
    result.message = "无法打开锁文件 " + path + ": " + error;
    return result;
  }
  auto give_up = [&] {
    close(fd);
    if (!temp_name.empty()) unlink(temp_name.c_str());
    return std::move(result);
  };

  // A taken name is either held by a live program or left by one that has
  // ended (the kernel dropped its lock); the second is removed and the name
  // tried again. A remover holds the left file for a moment, and its record
  // names a process that is gone: that is waited out too.
  constexpr int kTries = 100;  // 10 ms apart: a second at most
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (Publish(fd, temp_name, path)) {
      if (!temp_name.empty()) unlink(temp_name.c_str());
      result.lock.reset(new InstanceLock(fd, path));
      return result;
    }
    if (errno != EEXIST) {
      result.message = "无法创建锁文件 " + path + ": " + std::strerror(errno);
      return give_up();
    }
    // O_NOFOLLOW: a link planted in the folder is not followed.
    int other = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (other < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      result.message = "无法打开锁文件 " + path + ": " + std::strerror(errno);
      return give_up();
    }
    int rc;
    do {
      rc = flock(other, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Left behind: removed while we hold its lock, and only when the name
      // still is that file.
      struct stat held {}, named {};
      if (fstat(other, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino)
        unlink(path.c_str());
      close(other);
      continue;
    }
    const int lock_error = errno;
    if (lock_error != EWOULDBLOCK) {
      close(other);
      result.message = "无法锁定数据文件夹 " + data_dir + ": " + std::strerror(lock_error);
      return give_up();
    }
    ReadHolder(other, result.holder_pid, result.holder_program);
    close(other);
    result.held_by_other = true;
    if (Alive(result.holder_pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!result.held_by_other) {
    result.message = "无法锁定数据文件夹 " + data_dir + ": 锁文件一再被替换";
    return give_up();
  }
  if (!Alive(result.holder_pid)) result.holder_pid = 0;
  std::string who = result.holder_program.empty() ? "另一个程序" : "另一个程序（" + result.holder_program + "）";
  result.message = "数据文件夹 " + data_dir + " 正被" + who + "使用（进程 " +
                   (result.holder_pid > 0 ? std::to_string(result.holder_pid) : "未知") + "），请先退出该程序";
  return give_up();
}

}  // namespace kestrin::run
