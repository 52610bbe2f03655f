// The attachment upload driver and the ftp:// download against a real FTP
// server on loopback.
#include "publish/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "net/ftp_worker.h"
#include "publish/download_names.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "storage/records.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"

namespace kestrin::publish {
namespace {

namespace fs = std::filesystem;
using run::Colour;
using run::Pane;

// The loopback FTP server accepts these credentials. TearDown checks that the password is never
// written to any log line.
constexpr const char* kUser = "up";
constexpr const char* kPassword = "Up-9vQ2-secret";

// Backslashes become slashes, and the folder gains a leading and a trailing slash. A non-zero
// ymupdir appends the dated subpath for that mode. An empty string means the folder is refused,
// for a refused character or an empty segment.
TEST(RemoteUploadFolder, Table) {
  const FileDate date = ArticleDate("2024-05-07 08:09:10");
  const std::string ym = DatedSubPath(1, date, '/');
  struct Case {
    const char* pathfile;
    int ymupdir;
    std::string folder;
  } cases[] = {
      {"files", 1, "/files/" + ym},          // one plain name, dated
      {"", 0, "/"},
      {"\\up\\img\\", 0, "/up/img/"},
      {"/up/img", 3, "/up/img/" + DatedSubPath(3, date, '/')},
      {"up:img", 0, ""},                      // refused characters
      {"up|img", 0, ""},
      {"up//img", 0, ""},                     // an empty segment
      {"up/<img>", 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RemoteUploadFolder(c.pathfile, c.ymupdir, "2024-05-07 08:09:10"), c.folder) << c.pathfile;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(local);
    server = test::StartFtpServer(root, kUser, kPassword);
    // Without a running FTP server the test is skipped, not failed.
    if (!server->running()) GTEST_SKIP() << server->error();
    settings.readtimeout = 5;
    // attempts sets the retry budget that the failing-file test relies on.
    settings.attempts = 2;
    file.cj.down = true;
    file.post.FTP = true;
    file.post.FTPserver = "127.0.0.1";
    file.post.FTPport = server->port();
    file.post.FTPuser = kUser;
    file.post.FTPpsw = kPassword;
    file.post.FTPpasv = true;
    // pathfile "att" puts uploads under root/att on the server.
    file.post.pathfile = "att";
    file.posttime = "2024-05-07 08:09:10";
    file.DownFolder = local;
  }

  void TearDown() override {
    for (const auto& line : recorder.Lines()) EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
  }

  bool Upload() {
    // A fresh context is built on each call from the fixture's worker, settings, state and log, so
    // a change made between calls takes effect.
    UploadContext ctx{ftp, settings, state, log};
    return UploadArticleFiles(file, plan, ctx);
  }
  bool Has(Pane pane, const std::string& text, Colour colour) {
    for (const auto& l : recorder.Lines(pane))
      if (l.text.find(text) != std::string::npos && l.colour == colour) return true;
    return false;
  }

  test::TempDir dir;
  std::string root = dir.File("server"), local = dir.File("local");
  std::unique_ptr<test::ServerProcess> server;
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  run::LogRecorder recorder{log};
  net::FtpWorker ftp{log};
  storage::TRDataFile file;
  storage::TRDataPlan plan;
};

TEST_F(UploadTest, UploadsEveryFileIntoTheRemoteFolder) {
  test::WriteFile(local + "/a.jpg", "picture-a");
  test::WriteFile(local + "/b.zip", "archive-b");
  file.FileList = "a.jpg,b.zip";
  // deldownfile removes each local copy once it has been sent.
  plan.deldownfile = true;
  EXPECT_TRUE(Upload());
  EXPECT_TRUE(Has(Pane::kWork, "状态：FTP上传开始", Colour::kBlack));
  EXPECT_EQ(test::ReadFile(root + "/att/a.jpg"), "picture-a");
  EXPECT_EQ(test::ReadFile(root + "/att/b.zip"), "archive-b");
  EXPECT_FALSE(fs::exists(local + "/a.jpg"));  // deldownfile
}

// With a budget of 2, a file that cannot be sent is tried twice, then dropped
// so that the others still go; the last file failing fails the upload, unless
// forcepost lets the article go on.
TEST_F(UploadTest, AFileThatFailsItsTriesIsDroppedWhenOthersRemain) {
  test::WriteFile(local + "/a.jpg", "picture-a");
  file.FileList = "a.jpg,missing.jpg";  // the last entry goes first
  EXPECT_TRUE(Upload());                 // the last pass sent a.jpg
  EXPECT_TRUE(Has(Pane::kWork, "状态：FTP尝试重新上传附件", Colour::kGreen));
  EXPECT_EQ(test::ReadFile(root + "/att/a.jpg"), "picture-a");

  recorder.Clear();
  // With only the failing file left, the upload fails. forcepost then turns the same failure into
  // success so that the article can go on.
  file.FileList = "missing.jpg";
  EXPECT_FALSE(Upload());
  plan.forcepost = true;
  EXPECT_TRUE(Upload());
}

TEST_F(UploadTest, NothingIsSentWhenOffOrTheFolderIsWrong) {
  test::WriteFile(local + "/a.jpg", "picture-a");
  file.FileList = "a.jpg";
  // With downloading off, or FTP off, the upload succeeds at once and logs nothing.
  file.cj.down = false;
  EXPECT_TRUE(Upload());
  file.cj.down = true;
  file.post.FTP = false;
  EXPECT_TRUE(Upload());
  EXPECT_TRUE(recorder.Lines().empty());

  file.post.FTP = true;
  // A refused character in the folder fails the upload before anything is sent, and no remote
  // directory is made.
  file.post.pathfile = "att|x";
  EXPECT_FALSE(Upload());
  EXPECT_TRUE(Has(Pane::kWork, "错误：FTP附件目录参数错误，请检查设置", Colour::kRed));
  EXPECT_FALSE(fs::exists(root + "/att"));
}

TEST_F(UploadTest, StopBeforeTheUploadSendsNothing) {
  test::WriteFile(local + "/a.jpg", "picture-a");
  file.FileList = "a.jpg";
  // A stop requested before the call makes the upload fail without connecting a file.
  state.RequestStop();
  EXPECT_FALSE(Upload());
  EXPECT_FALSE(fs::exists(root + "/att/a.jpg"));
}

// An ftp:// address of an article goes through the worker into the
// temporary file the download step names.
TEST_F(UploadTest, FtpDownloaderFetchesThroughTheWorker) {
  test::WriteFile(root + "/pub.bin", "remote-bytes");
  FtpDownloader download = MakeFtpDownloader(ftp, state);
  FtpDownloadRequest request;
  request.host = "127.0.0.1";
  request.port = server->port();
  request.user = kUser;
  request.password = kPassword;
  request.remotePath = "pub.bin";
  request.localPath = local + "/x.bin.tmp";
  request.timeoutMs = 5000;
  std::string error;
  EXPECT_EQ(download(request, &error), FtpDownloadResult::kOk);
  EXPECT_EQ(test::ReadFile(local + "/x.bin.tmp"), "remote-bytes");
  request.remotePath = "gone.bin";
  request.localPath = local + "/y.bin.tmp";
  // A remote file that does not exist gives kFailed.
  EXPECT_EQ(download(request, &error), FtpDownloadResult::kFailed);
  state.RequestStop();
  // After a stop, only the absence of kOk is required, not a particular failure code.
  EXPECT_NE(download(request, &error), FtpDownloadResult::kOk);
}

}  // namespace
}  // namespace kestrin::publish
