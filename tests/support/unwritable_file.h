// Makes a file that no one can write, root included: the file system's
// immutable attribute (what `chattr +i` sets). File mode bits do not stop
// root, which the tests run as; the attribute does. Cleared again when the
// object goes, so the test's folder can be removed.
#pragma once

#include <string>

namespace kestrin::test {

class UnwritableFile {
 public:
  explicit UnwritableFile(std::string path);
  ~UnwritableFile();
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  // False when the attribute could not be set (a file system without it, or
  // no CAP_LINUX_IMMUTABLE); why() says which, for the skip message.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  bool SetImmutable(bool on);
  std::string path_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kestrin::test
