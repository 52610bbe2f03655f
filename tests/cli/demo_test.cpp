// The demo: a whole plan over the program's own loopback sites, run
// in-process into a temporary data folder.
#include "cli/demo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_runner.h"
#include "publish/image_codecs.h"
#include "support/temp_dir.h"

namespace kestrin::cli {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(Demo, RunsThePlanToTheEndAndReportsWhatHappened) {
  test::TempDir dir;
  CliRun r = Cli({"--data-dir", dir.path(), "demo"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;

  // The summary: five links queued (the keyword-less entry and the link on
  // both lists are not), three published, one duplicate at the target, one
  // with the sensitive word; a picture and an attachment for each published
  // article, every picture watermarked.
  for (const char* line : {"  入队链接: 5\n", "  已发布文章: 3\n", "  跳过（目标网站已有）: 1\n",
                           "  跳过（含敏感词）: 1\n", "  下载文件: 6（其中加水印的图片 3 张）\n",
                           "  目标网站收到: 检查 4 次，发布 3 次，回复 3 次\n",
                           "  发布的正文: 3 篇的图片地址已换成目标网站的地址，3 篇做了同义词替换\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("  数据文件夹: " + dir.path() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FTP 上传: 未启用"), std::string::npos);
  EXPECT_EQ(r.out.find("出错"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "状态：文章发布完成"), 3) << r.out;
  // Both list pages were read: the GBK one and the UTF-8 one.
  EXPECT_NE(r.out.find("/list-gbk.htm"), std::string::npos);
  EXPECT_NE(r.out.find("/list-utf8.htm"), std::string::npos);

  // The rows of `list`: posted, duplicate at the target (1), sensitive
  // (chkflag, 3). The titles came through the GBK list page intact.
  CliRun q = Cli({"--data-dir", dir.path(), "queue"});
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.out,
            "id\tplanid\ttitle\tpostflag\tchkflag\tactionflag\terrflag\t说明\n"
            "1\t1\tKestrin 演示：本地新闻一则\t1\t0\t1\t0\t0 正常\n"
            "2\t1\tKestrin 演示：目标网站已有的文章\t0\t0\t1\t1\t1 文章重复\n"
            "3\t1\tKestrin 演示：一篇普通的稿件\t0\t1\t1\t3\t3 标题处理异常\n"
            "4\t1\tKestrin 演示：来自 UTF-8 列表的文章\t1\t0\t1\t0\t0 正常\n"
            "5\t1\tKestrin 演示：第二篇 UTF-8 文章\t1\t0\t1\t0\t0 正常\n");

  // The pictures in upload/ carry the logo in the bottom right corner (the
  // orange plate over the blue gradient) and nowhere else.
  int pictures = 0, attachments = 0;
  for (const auto& e : fs::directory_iterator(dir.File("upload"))) {
    if (e.path().extension() == ".txt") {
      ++attachments;
      EXPECT_NE(Slurp(e.path()).find("Kestrin 演示附件"), std::string::npos) << e.path();
      continue;
    }
    ASSERT_EQ(e.path().extension(), ".png") << e.path();
    ++pictures;
    publish::Raster image;
    std::string error;
    ASSERT_TRUE(publish::DecodeImage(Slurp(e.path()), &image, &error)) << error;
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 200);
    const std::uint8_t* corner = image.Pixel(300, 190);
    EXPECT_GT(corner[0], 180) << e.path();  // orange
    EXPECT_LT(corner[2], 100) << e.path();
    const std::uint8_t* away = image.Pixel(20, 20);
    EXPECT_GE(away[2], 160) << e.path();  // the gradient, untouched
  }
  EXPECT_EQ(pictures, 3);
  EXPECT_EQ(attachments, 3);
}

TEST(Demo, RefusesAFolderThatHoldsADatabaseAndStrayArguments) {
  test::TempDir dir;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, 0);
  const std::string before = Slurp(dir.File("KS.db"));
  CliRun r = Cli({"--data-dir", dir.path(), "demo"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("中已有 KS.db"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir.File("KS.db")), before);
  EXPECT_FALSE(fs::exists(dir.File("demo-rules")));

  test::TempDir other;
  CliRun extra = Cli({"--data-dir", other.path(), "demo", "--fast"});
  EXPECT_EQ(extra.rc, 2);
  EXPECT_NE(extra.err.find("demo 不接受参数: --fast"), std::string::npos) << extra.err;
  EXPECT_FALSE(fs::exists(other.File("KS.db")));
}

}  // namespace
}  // namespace kestrin::cli
