// The download step against the loopback HTTP server: files found by
// extension, by dynamic address and as address lists, fetched once each,
// named by the plan's scheme, rewritten to their public addresses, and never
// left half-written under their final name.
#include "publish/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "publish/image_codecs.h"
#include "publish/stages.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "storage/records.h"
#include "support/case_name.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::publish {
namespace {

namespace fs = std::filesystem;
using run::Colour;
using run::Pane;
using storage::TRDataFile;
using storage::TRDataPlan;
using storage::TRParaItem;

constexpr const char* kStamp = "20240305070809";  // posttime of every article here
constexpr const char* kPublic = "http://127.0.0.1/files/";

// Bytes that begin as a picture of each format: a file saved under a
// picture extension must be one.
std::string Jpeg(std::string_view tail) { return "\xFF\xD8\xFF\xE0" + std::string(tail); }
std::string Png(std::string_view tail) { return "\x89PNG\r\n\x1A\n" + std::string(tail); }
std::string Gif(std::string_view tail) { return "GIF89a" + std::string(tail); }
std::string Webp(std::string_view tail) {
  return std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(tail);
}

test::Reply File(std::string body, std::string type,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  test::Reply r;
  r.body = std::move(body);
  r.contentType = std::move(type);
  r.headers = std::move(headers);
  return r;
}

TRParaItem Item(std::string postname, std::string value, bool hasfiles, bool isfileurl = false) {
  TRParaItem item;
  item.name = postname;
  item.postname = std::move(postname);
  item.value = std::move(value);
  item.hasfiles = hasfiles;
  item.isfileurl = isfileurl;
  item.tidyname = " ";
  item.level = 1;
  return item;
}

// Every regular file under `root`, relative to it.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    settings.readtimeout = 5;
    settings.attempts = 2;
    client = std::make_unique<net::HttpClient>(settings, state, log, dir.File("cookies.txt"));
    folder = dir.File("down");
    file.id = 12;
    file.posttime = "2024-03-05 07:08:09";
    file.link = server.Url("/a/1.htm");
    file.pageurl = {server.Url("/list.htm"), server.Url("/a/1.htm")};
    file.cj.down = true;
    file.cj.filetype = "jpg\r\nGIF\r\npng";
    file.cj.filedownsign = "src|href";
    file.post.URLfile = "http://127.0.0.1/files";
    plan.prename = "p";
    plan.filepath = folder;
  }
  void SetUp() override { ASSERT_TRUE(server.running()) << "loopback HTTP server did not start"; }

  DownloadContext Context() { return DownloadContext{*client, settings, state, log, dir.File("default"), ftp}; }
  bool Run() {
    DownloadContext ctx = Context();
    return DownloadArticleFiles(file, plan, ctx);
  }
  // The n-th file's new name (without extension).
  static std::string Name(int n) { return "p12" + std::string(kStamp) + std::to_string(n); }
  std::vector<std::string> Work() const {
    std::vector<std::string> out;
    for (const auto& line : recorder.Lines(Pane::kWork)) out.push_back(line.text);
    return out;
  }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& line : recorder.Lines(Pane::kWork)) n += line.text == text;
    return n;
  }
  Colour ColourOf(std::string_view text) const {
    for (const auto& line : recorder.Lines(Pane::kWork))
      if (line.text == text) return line.colour;
    ADD_FAILURE() << "no line " << text;
    return Colour::kBlack;
  }

  test::TempDir dir;
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  run::LogRecorder recorder{log};
  test::HttpServer server;
  std::unique_ptr<net::HttpClient> client;
  FtpDownloader ftp;
  std::string folder;
  TRDataFile file;
  TRDataPlan plan;
};

TEST_F(DownloadTest, SamePictureLinkedTwiceIsFetchedOnceAndEveryLinkRewritten) {
  server.Route("/img/A.JPG", File(Jpeg("bytes"), "image/jpeg"));
  server.Route("/img/b.gif", File(Gif("bytes"), "image/gif"));
  const std::string a = server.Url("/img/A.JPG");
  const std::string b = server.Url("/img/b.gif");
  // The second link differs only in letter case; the second item links both again.
  file.paraitems = {Item("content", "<img src=\"" + a + "\"> x <IMG SRC='" + server.Url("/img/a.jpg") +
                                        "'> <a href=" + b + ">b</a>",
                         true),
                    Item("extra", "<img src=\"" + a + "\" /><img src=" + b + " />", true),
                    // Items without a post parameter take no part.
                    Item("", "<img src=\"" + a + "\">", true)};
  ASSERT_TRUE(Run());

  EXPECT_EQ(server.Requests("/img/A.JPG").size(), 1u);
  EXPECT_EQ(server.Requests("/img/a.jpg").size(), 0u);
  EXPECT_EQ(server.Requests("/img/b.gif").size(), 1u);
  // The upper-case extension is kept: prename, id, timestamp, sequence, ".JPG".
  const std::string pa = kPublic + Name(1) + ".JPG";
  const std::string pb = kPublic + Name(2) + ".gif";
  EXPECT_EQ(file.paraitems[0].value, "<img src=\"" + pa + "\"> x <IMG SRC='" + pa + "'> <a href=" + pb + ">b</a>");
  EXPECT_EQ(file.paraitems[1].value, "<img src=\"" + pa + "\" /><img src=" + pb + " />");
  EXPECT_EQ(file.paraitems[2].value, "<img src=\"" + a + "\">");
  EXPECT_EQ(file.FileList, pa + "," + pb);
  EXPECT_EQ(file.DownFolder, folder + "/");
  EXPECT_EQ(FilesUnder(folder), (std::vector<std::string>{Name(1) + ".JPG", Name(2) + ".gif"}));
  EXPECT_EQ(test::ReadFile(folder + "/" + Name(1) + ".JPG"), Jpeg("bytes"));
  EXPECT_EQ(Count("状态：文件保存为:      " + folder + "/" + Name(1) + ".JPG"), 1);
  EXPECT_EQ(Count("执行：开始下载文件:      " + a), 1);
  // The referer is the page the item came from.
  EXPECT_EQ(server.Requests("/img/A.JPG")[0].Header("Referer"), server.Url("/a/1.htm"));
}

TEST_F(DownloadTest, DatedFoldersLocallyAndPublicly) {
  server.Route("/p.png", File(Png("png"), "image/png"));
  plan.ymdir = 2;
  file.post.ymupdir = 3;
  file.post.URLfile = "http://127.0.0.1/files/";  // a final "/" is not doubled
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/p.png") + "\">", true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(file.DownFolder, folder + "/202403/05/");
  EXPECT_TRUE(fs::exists(folder + "/202403/05/" + Name(1) + ".png"));
  EXPECT_EQ(file.FileList, std::string(kPublic) + "2024/03/05/" + Name(1) + ".png");

  plan.ymdir = 1;
  plan.filepath.clear();  // the default folder
  file.post.ymupdir = 0;
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/p.png") + "\">", true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(file.DownFolder, dir.File("default") + "/202403/");
  EXPECT_TRUE(fs::exists(file.DownFolder + Name(1) + ".png"));
  EXPECT_EQ(file.FileList, std::string(kPublic) + Name(1) + ".png");
}

TEST_F(DownloadTest, DownOffChangesNothing) {
  server.Route("/p.png", File(Png("png"), "image/png"));
  file.cj.down = false;
  file.FileList = "earlier";
  const std::string text = "<img src=\"" + server.Url("/p.png") + "\">";
  file.paraitems = {Item("content", text, true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(file.paraitems[0].value, text);
  EXPECT_EQ(file.FileList, "earlier");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadTest, FolderThatCannotBeMadeFailsTheArticle) {
  test::WriteFile(dir.File("plainfile"), "x");
  plan.filepath = dir.File("plainfile") + "/sub";
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/p.png") + "\">", true)};
  EXPECT_FALSE(Run());
  EXPECT_EQ(ColourOf("错误：创建下载文件夹失败"), Colour::kRed);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadTest, ArticleStepSlotDownloadsIntoTheDataFolder) {
  server.Route("/p.png", File(Png("png"), "image/png"));
  run::StageTable table;
  InstallPublishStages(table, *client, {DefaultDownloadFolder(dir.File("data")), nullptr});
  ASSERT_TRUE(bool(table.DownloadArticleFiles));
  plan.filepath.clear();
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/p.png") + "\">", true)};
  storage::Database db;
  run::StepContext ctx{db, settings, log, state};
  run::ArticleStepData data{ctx, plan, file};
  ASSERT_TRUE(table.DownloadArticleFiles(data));
  EXPECT_EQ(file.DownFolder, dir.File("data") + "/upload/");
  EXPECT_EQ(test::ReadFile(file.DownFolder + Name(1) + ".png"), Png("png"));
}

TEST_F(DownloadTest, WatermarkWarningsArePurpleAndKeepTheFile) {
  // A PNG in its first bytes only: it passes for a picture, the watermark
  // finds out.
  server.Route("/p.png", File(Png("not really a png"), "image/png"));
  file.key.imgmark = true;
  file.key.imgmarkfilename = dir.File("no-such-logo.png");
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/p.png") + "\">", true)};
  ASSERT_TRUE(Run());
  int purple = 0;
  for (const auto& line : recorder.Lines(Pane::kWork))
    if (line.colour == Colour::kPurple) {
      ++purple;
      EXPECT_EQ(line.text.rfind("警告：", 0), 0u) << line.text;
    }
  EXPECT_EQ(purple, 1);
  EXPECT_EQ(test::ReadFile(folder + "/" + Name(1) + ".png"), Png("not really a png"));
  EXPECT_EQ(file.FileList, kPublic + Name(1) + ".png");
}

TEST_F(DownloadTest, WatermarkRefusalNamesItsReasonInTheAnalysisPane) {
  // A real logo, and a picture that is a PNG in its first bytes only.
  publish::Raster logo;
  logo.width = logo.height = 4;
  logo.rgba.assign(4 * 4 * 4, 200);
  std::FILE* f = std::fopen(dir.File("logo.png").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string error;
  ASSERT_TRUE(publish::EncodePng(logo, f, &error)) << error;
  std::fclose(f);
  server.Route("/p.png", File(Png("not really a png"), "image/png"));
  file.key.imgmark = true;
  file.key.imgmarkfilename = dir.File("logo.png");
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/p.png") + "\">", true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Count("警告：图片格式异常，无法加水印"), 1);
  bool reason = false;
  for (const auto& line : recorder.Lines(Pane::kAnalysis))
    reason = reason || line.text.find(Name(1) + ".png") != std::string::npos;
  EXPECT_TRUE(reason) << "no analysis line names the refused picture";
}

// ---- failures: within the attempt budget, then forcepost decides; the
// failure line says why.

struct FailureCase {
  std::string name;
  test::Reply reply;
  std::string line;  // how the failure line begins (all of it where the cause is ours)
  int tries = 2;     // the attempt budget, or 1 where another try cannot help
  int downloadmax = 256;
};

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

TEST_P(DownloadFailureTest, NoFileUnderTheFinalNameAndForcepostDecides) {
  const auto& [failure, forcepost] = GetParam();
  settings.downloadmax = failure.downloadmax;
  server.Route("/bad.jpg", failure.reply);
  server.Route("/good.png", File(Png("png"), "image/png"));
  plan.forcepost = forcepost;
  const std::string bad = "<img src=\"" + server.Url("/bad.jpg") + "\">";
  file.paraitems = {Item("content", bad + "<img src=\"" + server.Url("/good.png") + "\">", true)};

  EXPECT_EQ(Run(), forcepost);
  EXPECT_EQ(server.Requests("/bad.jpg").size(), static_cast<std::size_t>(failure.tries));
  EXPECT_EQ(Count("状态：下载失败，尝试重新下载"), failure.tries - 1);
  if (failure.tries > 1) {
    EXPECT_EQ(ColourOf("状态：下载失败，尝试重新下载"), Colour::kGreen);
  }
  int failed = 0;
  for (const auto& line : recorder.Lines(Pane::kWork)) {
    if (line.text.rfind("状态：文件下载失败", 0) != 0) continue;
    ++failed;
    EXPECT_EQ(line.text.rfind(failure.line, 0), 0u) << line.text;
    EXPECT_TRUE(line.text.ends_with("）")) << line.text;
    EXPECT_EQ(line.colour, Colour::kRed);
  }
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(fs::exists(folder + "/" + Name(1) + ".jpg"));
  EXPECT_FALSE(fs::exists(folder + "/" + Name(1) + ".jpg.tmp"));
  if (forcepost) {
    EXPECT_EQ(Count("提示：已启用强制发布，继续处理本文"), 1);
    // The failed link stays; the next file still gets its number 2.
    EXPECT_EQ(file.paraitems[0].value, bad + "<img src=\"" + kPublic + Name(2) + ".png\">");
    EXPECT_EQ(FilesUnder(folder), std::vector<std::string>{Name(2) + ".png"});
  } else {
    EXPECT_EQ(Count("提示：已启用强制发布，继续处理本文"), 0);
    EXPECT_TRUE(server.Requests("/good.png").empty());
    EXPECT_TRUE(FilesUnder(folder).empty());
  }
  EXPECT_EQ(file.FileList.substr(0, file.FileList.find(',')), kPublic + Name(1) + ".jpg");
}

test::Reply CutOff() {
  test::Reply r = File(std::string(5000, 'x'), "image/jpeg");
  r.drop = true;
  r.dropAfter = 1000;
  return r;
}

// An 85-byte page where the picture should be.
const std::string kPageAsPicture =
    "<!DOCTYPE html><html><head><title>403</title></head><body>Forbidden</body></html>\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Failures, DownloadFailureTest,
    ::testing::Combine(
        ::testing::Values(
            FailureCase{"cut_off", CutOff(), "状态：文件下载失败（传输未完成，连接被提前关闭（transfer closed with"},
            FailureCase{"not_found", test::Reply::Html("<h1>404</h1>", 404),
                        "状态：文件下载失败（HTTP/1.1 404 Not Found）"},
            FailureCase{"empty_body", File("", "image/jpeg"), "状态：文件下载失败（文件为空（0字节））"},
            FailureCase{"page_as_picture", File(kPageAsPicture, "image/jpeg"),
                        "状态：文件下载失败（内容不是图片，而是HTML网页（85字节））", 1},
            FailureCase{"script_as_picture", File("<?php echo 1; ?>", "image/jpeg"),
                        "状态：文件下载失败（内容不是图片，而是PHP脚本（16字节））", 1},
            FailureCase{"over_the_cap", File(Jpeg(std::string(1u << 20, 'j')), "image/jpeg"),
                        "状态：文件下载失败（文件大小1048580字节，超过下载上限1MB）", 1, 1}),
        ::testing::Bool()),
    [](const auto& info) {
      return test::CaseName(std::get<0>(info.param).name + (std::get<1>(info.param) ? "_forcepost" : ""),
                            info.index);
    });

// A picture of another format than its extension is still a picture and is
// kept as it came; files under other extensions are not looked into.
TEST_F(DownloadTest, PictureOfAnotherFormatIsKept) {
  const struct {
    const char* path;
    std::string body;
    const char* extension;
  } cases[] = {
      {"/png-named.jpg", Png("p"), ".jpg"},
      {"/webp-named.jpg", Webp("w"), ".jpg"},
      {"/gif-named.png", Gif("g"), ".png"},
      {"/page-named.zip", kPageAsPicture, ".zip"},
  };
  file.cj.filetype = "jpg\r\npng\r\nzip";
  std::string text;
  for (const auto& c : cases) {
    server.Route(c.path, File(c.body, "application/octet-stream"));
    text += "<a href=\"" + server.Url(c.path) + "\">x</a>";
  }
  file.paraitems = {Item("content", text, true)};
  ASSERT_TRUE(Run());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(test::ReadFile(folder + "/" + Name(static_cast<int>(i) + 1) + cases[i].extension), cases[i].body)
        << cases[i].path;
  for (const auto& line : recorder.Lines(Pane::kWork)) EXPECT_NE(line.colour, Colour::kRed) << line.text;
}

TEST_F(DownloadTest, CutOffFirstTryIsFetchedWholeOnTheSecond) {
  std::atomic<int> calls{0};
  const std::string body = Jpeg(std::string(4000, 'j'));
  server.Route("/flaky.jpg", [&](const test::RecordedRequest&) {
    test::Reply r = File(body, "image/jpeg");
    if (calls++ == 0) {
      r.drop = true;
      r.dropAfter = 1500;
    }
    return r;
  });
  file.paraitems = {Item("content", "<img src='" + server.Url("/flaky.jpg") + "'>", true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(test::ReadFile(folder + "/" + Name(1) + ".jpg"), body);
  EXPECT_FALSE(fs::exists(folder + "/" + Name(1) + ".jpg.tmp"));
}

TEST_F(DownloadTest, CompleteTemporaryFileFromAnEarlierTryIsTaken) {
  fs::create_directories(folder);
  test::WriteFile(folder + "/" + Name(1) + ".jpg.tmp", Jpeg("EARLIER-10"));
  server.Route("/x.jpg", File(Jpeg("server-10b"), "image/jpeg"));
  file.paraitems = {Item("content", "<img src='" + server.Url("/x.jpg") + "'>", true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(test::ReadFile(folder + "/" + Name(1) + ".jpg"), Jpeg("EARLIER-10"));
}

TEST_F(DownloadTest, SilentServerTimesOutWithBlueLine) {
  settings.readtimeout = 1;
  settings.attempts = 1;
  test::Reply silent = File("late", "image/jpeg");
  silent.delay = std::chrono::milliseconds(2500);
  server.Route("/silent.jpg", silent);
  file.paraitems = {Item("content", "<img src=\"" + server.Url("/silent.jpg") + "\">", true)};
  EXPECT_FALSE(Run());
  EXPECT_EQ(ColourOf("状态：HTTP响应超时"), Colour::kBlue);
  EXPECT_EQ(Count("状态：文件下载失败（1秒无响应）"), 1);
  EXPECT_TRUE(FilesUnder(folder).empty());
}

TEST_F(DownloadTest, StopMidDownloadLeavesNoFinalFile) {
  test::Reply slow = File(std::string(200000, 's'), "image/jpeg");
  slow.chunkSize = 1000;
  slow.chunkInterval = std::chrono::milliseconds(20);
  server.Route("/slow.jpg", slow);
  const std::string link = "<img src=\"" + server.Url("/slow.jpg") + "\">";
  file.paraitems = {Item("content", link, true)};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.RequestStop();
  });
  const bool ok = Run();
  stopper.join();
  // A stop ends the step early; the interrupted file counts for its link.
  EXPECT_TRUE(ok);
  EXPECT_EQ(ColourOf("状态：中止运行"), Colour::kRed);
  EXPECT_EQ(Count("状态：文件下载失败"), 1);
  EXPECT_EQ(Count("状态：下载失败，尝试重新下载"), 0);
  EXPECT_EQ(server.Requests("/slow.jpg").size(), 1u);
  EXPECT_TRUE(FilesUnder(folder).empty());
  EXPECT_EQ(file.paraitems[0].value, "<img src=\"" + std::string(kPublic) + Name(1) + ".jpg\">");
}

// ---- dynamic downloads: the extension comes from the answer, when it is
// allowed: one of the rule's, or a common file's.

struct DynamicCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string redirectTo;  // path of a redirect before the file, or empty
  std::string extension;   // expected, without "."
  std::string refused{};   // the server's extension that was refused (its purple line), or empty
  std::string filetype = "jpg\r\nGIF\r\npng";  // the rule's own extensions
};

class DynamicDownloadTest : public DownloadTest, public ::testing::WithParamInterface<DynamicCase> {};

TEST_P(DynamicDownloadTest, ExtensionFromTheAnswerAndNothingLeavesTheFolder) {
  const DynamicCase& c = GetParam();
  file.cj.filetype = c.filetype;
  const std::string body = Jpeg("file-body");
  test::Reply reply = File(body, c.contentType, c.headers);
  if (c.redirectTo.empty()) {
    server.Route("/down.asp", reply);
  } else {
    server.Route("/down.asp", test::Reply::Redirect(server.Url(c.redirectTo)));
    server.Route(c.redirectTo.substr(0, c.redirectTo.find('?')), reply);
  }
  file.cj.filedownurl = "\r\n  /down.asp?id=  \r\n";
  const std::string link = server.Url("/down.asp?id=7");
  file.paraitems = {Item("content", "<a href=\"" + link + "\">get</a> <a href='" + link + "'>again</a>", true)};
  ASSERT_TRUE(Run());

  const std::string name = c.extension.empty() ? Name(1) : Name(1) + "." + c.extension;
  EXPECT_EQ(server.Requests("/down.asp").size(), 1u);
  EXPECT_EQ(FilesUnder(dir.path()), (std::vector<std::string>{"cookies.txt", "down/" + name}));
  EXPECT_EQ(test::ReadFile(folder + "/" + name), body);
  EXPECT_EQ(file.paraitems[0].value, "<a href=\"" + std::string(kPublic) + name + "\">get</a> <a href='" +
                                         kPublic + name + "'>again</a>");
  EXPECT_EQ(file.FileList, kPublic + name);
  int purple = 0;
  for (const auto& line : recorder.Lines(Pane::kWork)) {
    if (line.colour != Colour::kPurple) continue;
    ++purple;
    EXPECT_EQ(line.text, "警告：服务器给出的扩展名“" + c.refused + "”不在允许之列，文件改存为.bin");
  }
  EXPECT_EQ(purple, c.refused.empty() ? 0 : 1);
}

using Headers = std::vector<std::pair<std::string, std::string>>;
INSTANTIATE_TEST_SUITE_P(
    Answers, DynamicDownloadTest,
    ::testing::Values(
        DynamicCase{"disposition_pdf", Headers{{"Content-Disposition", "attachment; filename=\"report.pdf\""}},
                    "image/jpeg", "", "pdf"},
        DynamicCase{"content_type_only", {}, "image/jpeg", "", "jpg"},
        DynamicCase{"redirect_address", {}, "application/octet-stream", "/files/x.png", "png"},
        DynamicCase{"neither", {}, "application/octet-stream", "", ""},
        DynamicCase{"hostile_parent_path", Headers{{"Content-Disposition", "attachment; filename=\"../../x.sh\""}},
                    "text/plain", "", "bin", "sh"},
        DynamicCase{"hostile_slash_in_extension", Headers{{"Content-Disposition", "attachment; filename=a.p/hp"}},
                    "image/gif", "", "bin", "p/hp"},
        // What the target's web server would run or a browser show as a page.
        DynamicCase{"served_php", Headers{{"Content-Disposition", "attachment; filename=\"shell.php\""}},
                    "application/octet-stream", "", "bin", "php"},
        DynamicCase{"served_phtml_upper_case", Headers{{"Content-Disposition", "inline; filename=A.PHTML"}},
                    "image/jpeg", "", "bin", "PHTML"},
        DynamicCase{"served_htaccess", Headers{{"Content-Disposition", "attachment; filename=.htaccess"}},
                    "text/plain", "", "bin", "htaccess"},
        DynamicCase{"content_type_html", {}, "text/html", "", "bin", "html"},
        DynamicCase{"content_type_svg", {}, "image/svg+xml", "", "bin", "svg"},
        DynamicCase{"content_type_script", {}, "application/x-javascript", "", "bin", "js"},
        DynamicCase{"redirect_to_a_script", {}, "application/octet-stream", "/files/run.cgi", "bin", "cgi"},
        // The address's path names the extension; its query does not.
        DynamicCase{"redirect_query_not_path", {}, "application/octet-stream", "/get.jsp?f=a.png", "bin", "jsp"},
        DynamicCase{"redirect_query_left_out", {}, "application/octet-stream", "/files/y.gif?v=2", "gif", ""},
        // Common files and the rule's own extensions are kept as the server says.
        DynamicCase{"common_upper_case", Headers{{"Content-Disposition", "attachment; filename=DATA.ZIP"}},
                    "application/zip", "", "ZIP", ""},
        DynamicCase{"rule_lists_it", Headers{{"Content-Disposition", "attachment; filename=manual.chm"}},
                    "application/octet-stream", "", "chm", "", "jpg\r\nchm"},
        DynamicCase{"not_in_the_rule", Headers{{"Content-Disposition", "attachment; filename=manual.chm"}},
                    "application/octet-stream", "", "bin", "chm"},
        DynamicCase{"hostile_absolute", Headers{{"Content-Disposition", "attachment; filename=/etc/passwd"}},
                    "image/gif", "", ""}),
    [](const ::testing::TestParamInfo<DynamicCase>& info) { return test::CaseName(info.param.name, info.index); });

// ---- an item that is a list of addresses.

TEST_F(DownloadTest, AddressListReplacesFetchedLinesAndKeepsOthers) {
  server.Route("/pic/one.PNG", File(Png("one"), "image/png"));
  file.cj.filedownurl = "http://127.0.0.1:1/never/";
  const std::string one = server.Url("/pic/one.PNG");
  const std::string other = server.Url("/page.htm");
  file.paraitems = {Item("files", one + "\n" + other, false, true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(file.paraitems[0].value, "\r\n" + std::string(kPublic) + Name(1) + ".PNG\r\n" + other + "\r\n");
  EXPECT_TRUE(server.Requests("/page.htm").empty());
  EXPECT_EQ(file.FileList, kPublic + Name(1) + ".PNG");
}

TEST_F(DownloadTest, AddressListFixedExtensionOnceAcrossRetries) {
  std::atomic<int> calls{0};
  server.Route("/get", [&](const test::RecordedRequest&) {
    test::Reply r = File("zip-bytes", "application/zip");
    if (calls++ == 0) {
      r.drop = true;
      r.dropAfter = 3;
    }
    return r;
  });
  file.cj.filedownurl = server.Url("/get?");
  const std::string a = server.Url("/get?f=1");
  // The second line repeats the first: fetched once, both lines rewritten.
  file.paraitems = {Item("files", a + "\r\n" + a, false, true)};
  file.paraitems[0].extname = "rar";
  ASSERT_TRUE(Run());
  EXPECT_EQ(calls.load(), 2);
  const std::string pub = std::string(kPublic) + Name(1) + ".rar";
  EXPECT_EQ(file.paraitems[0].value, "\r\n" + pub + "\r\n" + pub + "\r\n");
  EXPECT_EQ(FilesUnder(folder), std::vector<std::string>{Name(1) + ".rar"});
}

TEST_F(DownloadTest, AddressListTypedAndUnsafeFixedExtension) {
  server.Route("/get", File(Gif("gif"), "image/gif"));
  file.cj.filedownurl = server.Url("/get");
  file.paraitems = {Item("files", server.Url("/get?id=2"), false, true)};
  file.paraitems[0].extname = "../sh";  // refused: the answer decides
  ASSERT_TRUE(Run());
  EXPECT_EQ(FilesUnder(folder), std::vector<std::string>{Name(1) + ".gif"});
  EXPECT_EQ(file.paraitems[0].value, "\r\n" + std::string(kPublic) + Name(1) + ".gif\r\n");
}

// ---- ftp:// addresses go to the FTP downloader.

// The password of an ftp:// address never reaches a line, whatever it holds.
TEST_F(DownloadTest, FtpAddressWithoutDownloaderFailsWithRedLine) {
  plan.forcepost = true;
  for (const std::string password : {"secret", "se?cret", "se#cret", "s@e?c#ret"}) {
    SCOPED_TRACE(password);
    recorder.Clear();
    file.paraitems = {Item("content", "<img src=\"ftp://u:" + password + "@127.0.0.1:2121/pub/a.jpg\">", true)};
    ASSERT_TRUE(Run());
    bool red = false;
    for (const auto& line : recorder.Lines()) {
      EXPECT_EQ(line.text.find("cret"), std::string::npos) << line.text;
      red = red || (line.colour == Colour::kRed && line.text.find("FTP") != std::string::npos);
    }
    EXPECT_TRUE(red);
    EXPECT_EQ(Count("执行：开始下载文件:      ftp://u:***@127.0.0.1:2121/pub/a.jpg"), 1);
    EXPECT_TRUE(FilesUnder(folder).empty());
  }
}

TEST_F(DownloadTest, FtpAddressGoesToTheDownloaderThroughATemporaryFile) {
  std::vector<FtpDownloadRequest> jobs;
  FtpDownloadResult answer = FtpDownloadResult::kOk;
  ftp = [&](const FtpDownloadRequest& r, std::string*) {
    jobs.push_back(r);
    if (answer == FtpDownloadResult::kOk) test::WriteFile(r.localPath, Jpeg("ftp-bytes"));
    return answer;
  };
  file.post.ftpisproxy = 2;
  file.post.ftpproxyURL = "127.0.0.1";
  file.post.ftpproxyport = 1080;
  file.paraitems = {Item("content", "<img src=\"ftp://u:pw@127.0.0.1:2121/pub/a.jpg\">", true)};
  ASSERT_TRUE(Run());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].host, "127.0.0.1");
  EXPECT_EQ(jobs[0].port, 2121);
  EXPECT_EQ(jobs[0].user, "u");
  EXPECT_EQ(jobs[0].password, "pw");
  EXPECT_EQ(jobs[0].remotePath, "pub/a.jpg");
  EXPECT_EQ(jobs[0].localPath, folder + "/" + Name(1) + ".jpg.tmp");
  EXPECT_EQ(jobs[0].timeoutMs, 5000);
  EXPECT_EQ(jobs[0].proxyMode, 2);
  EXPECT_EQ(jobs[0].proxyPort, 1080);
  EXPECT_EQ(test::ReadFile(folder + "/" + Name(1) + ".jpg"), Jpeg("ftp-bytes"));
  EXPECT_FALSE(fs::exists(folder + "/" + Name(1) + ".jpg.tmp"));

  // A time-out: every try, no file (the worker writes the time-out line).
  jobs.clear();
  answer = FtpDownloadResult::kTimedOut;
  file.paraitems = {Item("content", "<img src=\"ftp://127.0.0.1/b.jpg\">", true)};
  EXPECT_FALSE(Run());
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].port, 21);
  EXPECT_EQ(jobs[0].user, "anonymous");
  EXPECT_FALSE(fs::exists(folder + "/" + Name(1) + ".jpg.tmp"));
}

}  // namespace
}  // namespace kestrin::publish
