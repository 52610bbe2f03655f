// One running program per data folder. The window and `kestrin-cli run` hold
// an flock on a lock file in the data folder for their whole life; the file
// records the holder's process id and program name for the message a second
// start shows. The record is written and locked before the file takes its
// name, so a start that finds the lock taken always finds who holds it. The
// kernel drops the lock when the holder dies, so a file left behind by a
// crash never blocks a start (the next start replaces it). Read-only
// commands take none.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kestrin::run {

inline constexpr const char* kLockFileName = "kestrin.lock";

struct InstanceLockResult;
InstanceLockResult LockDataFolder(const std::string& data_dir, const std::string& program);

class InstanceLock {
 public:
  ~InstanceLock();  // releases the lock (the file stays)
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend InstanceLockResult LockDataFolder(const std::string&, const std::string&);
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

struct InstanceLockResult {
  std::unique_ptr<InstanceLock> lock;  // null when the folder is not ours
  bool held_by_other = false;          // another live program holds it
  pid_t holder_pid = 0;                // its process id, 0 when unknown
  std::string holder_program;          // its name, as it recorded it
  std::string message;                 // why there is no lock (for the user)
};

// Takes the lock of `data_dir` for `program` ("kestrin", "kestrin-cli run")
// without waiting. Fails when another process holds it (held_by_other, with
// its pid and name in the message) or when the lock file cannot be opened.
InstanceLockResult LockDataFolder(const std::string& data_dir, const std::string& program);

}  // namespace kestrin::run
