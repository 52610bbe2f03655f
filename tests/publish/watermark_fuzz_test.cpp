// Every input the picture fuzz target once failed on, and its seeds, replayed
// through the same case: the watermark must neither crash nor break one of
// its promises on them (the sanitizer build catches what a crash would not).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/watermark_case.h"
#include "support/temp_dir.h"

namespace kestrin::publish {
namespace {

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path().extension() != ".md")
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(WatermarkFuzzInputs, ReplayWithoutFault) {
  const std::filesystem::path fixtures = std::filesystem::path(KESTRIN_FIXTURES_DIR) / "watermark-fuzz";
  const std::filesystem::path seeds = std::filesystem::path(KESTRIN_FIXTURES_DIR) / ".." / ".." / "fuzz" / "corpus" / "watermark";
  size_t replayed = 0;
  for (const auto& dir : {fixtures, seeds}) {
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    for (const auto& file : FilesIn(dir)) {
      SCOPED_TRACE(file.string());
      test::TempDir folder;
      fuzz::WatermarkCase c(folder.path());
      const std::string bytes = test::ReadFile(file.string());
      std::string fault;
      c.Run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &fault);
      EXPECT_EQ(fault, "");
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 10u);
}

}  // namespace
}  // namespace kestrin::publish
