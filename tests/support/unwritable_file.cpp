/*
 * Sets the file system's immutable flag on a path through the FS_IOC_GETFLAGS and FS_IOC_SETFLAGS
 * ioctls, then checks that a write open really fails. The destructor clears the flag only when the
 * constructor left ok_ true. Any failure leaves its reason in why_.
 */
#include "support/unwritable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrin::test {

UnwritableFile::UnwritableFile(std::string path) : path_(std::move(path)) {
  ok_ = SetImmutable(true);
  if (!ok_) return;
  // Check that it really holds: a write open must fail.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    // Undo the flag so the file is not left immutable for nothing.
    SetImmutable(false);
    ok_ = false;
    why_ = "the immutable attribute does not stop writes to " + path_;
  }
}

UnwritableFile::~UnwritableFile() {
  if (ok_) SetImmutable(false);
}

bool UnwritableFile::SetImmutable(bool on) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why_ = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only this one bit changes; the file's other flags are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (!done)
    why_ = std::string("cannot set the immutable attribute (chattr +i) on ") + path_ + ": " +
           std::strerror(errno);
  ::close(fd);
  return done;
}

}  // namespace kestrin::test
