// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <string>

namespace kestrin::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// A saved real page of tests/fixtures/real-pages; a missing one fails the
// running test with the file's path.
std::string RealPage(const std::string& name);

}  // namespace kestrin::test
