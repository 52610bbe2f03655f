/*
 * Makes a unique folder under the system temporary folder and deletes it with all its contents on
 * destruction, and provides whole-file read and write helpers and the loader for the saved fixture
 * pages.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kestrin::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-test-XXXXXX").string();
  // Throws rather than keep an empty path, with which File() would build names at the filesystem
  // root.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form of remove_all does not throw, so a failed delete cannot escape the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Binary mode and truncation make the file hold exactly data, with no newline translation and
  // nothing left from before.
  out << data;
}

std::string RealPage(const std::string& name) {
  const std::string path = std::string(KESTRIN_FIXTURES_DIR) + "/real-pages/" + name;
  std::string page = ReadFile(path);
  // A page that is gone must fail loudly: an empty page would let many
  // extraction tests pass on nothing.
  if (page.empty()) ADD_FAILURE() << "fixture page missing or empty: " << path;
  return page;
}

}  // namespace kestrin::test
