#include "run/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace kestrin::run {
namespace {

// The holder's record: its pid on the first line, its program on the second.
void ReadHolder(int fd, pid_t& pid, std::string& program) {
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

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the flock
}

InstanceLockResult LockDataFolder(const std::string& data_dir, const std::string& program) {
  InstanceLockResult result;
  std::string path = (std::filesystem::path(data_dir) / kLockFileName).string();
  // O_NOFOLLOW: a link planted in the folder is not written through.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    result.message = "无法打开锁文件 " + path + ": " + std::strerror(errno);
    return result;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) {
      result.held_by_other = true;
      ReadHolder(fd, result.holder_pid, result.holder_program);
      std::string who = result.holder_program.empty() ? "另一个程序" : "另一个程序（" + result.holder_program + "）";
      result.message = "数据文件夹 " + data_dir + " 正被" + who + "使用（进程 " +
                       (result.holder_pid > 0 ? std::to_string(result.holder_pid) : "未知") +
                       "），请先退出该程序";
    } else {
      result.message = "无法锁定数据文件夹 " + data_dir + ": " + std::strerror(error);
    }
    close(fd);
    return result;
  }
  std::string record = std::to_string(getpid()) + "\n" + program + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    // The lock holds all the same; only the message of a second start
    // lacks the pid.
  }
  result.lock.reset(new InstanceLock(fd, path));
  return result;
}

}  // namespace kestrin::run
