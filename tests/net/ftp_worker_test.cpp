// The FTP worker against a real FTP server (pyftpdlib) on 127.0.0.1, and
// through real SOCKS 5 (microsocks) and HTTP (tinyproxy) proxies.
#include "net/ftp_worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "run/log_sink.h"
#include "support/ftp_server.h"
#include "support/proxy_servers.h"
#include "support/temp_dir.h"

namespace kestrin::net {
namespace {

using run::Colour;
using run::Pane;
using test::ReadFile;
using test::WriteFile;

constexpr const char* kUser = "kuser";
constexpr const char* kPassword = "Pw-7f3Kq9zX";  // must never show in a log line or a status
constexpr const char* kProxyPassword = "Sx-p4ss-Q2w";

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool Exists(const std::string& path) { return FileSize(path) >= 0; }

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A TCP port that accepts connections (the kernel's backlog does) and never
// says a word: a hung FTP server.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class FtpWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root.c_str(), 0755);
    ::mkdir(local.c_str(), 0755);
    server = test::StartFtpServer(root, kUser, kPassword, serverLog);
    if (!server->running()) GTEST_SKIP() << server->error();
    job.host = "127.0.0.1";
    job.port = server->port();
    job.user = kUser;
    job.password = kPassword;
    job.remotePath = "/";
    job.localPath = local;
    job.attempts = 2;
    job.timeoutMs = 5000;
    data.triesLeft = job.attempts;
    ftp.SetStatusListener([this](const std::string& s) { statuses.push_back(s); });
  }

  // No password, of the server or of a proxy, in any line or status text.
  void TearDown() override {
    for (const auto& line : recorder.Lines()) {
      EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(kProxyPassword), std::string::npos) << line.text;
    }
    for (const auto& s : statuses) {
      EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
      EXPECT_EQ(s.find(kProxyPassword), std::string::npos) << s;
    }
  }

  void Restart() {
    server.reset();
    server = test::StartFtpServer(root, kUser, kPassword, serverLog);
    ASSERT_TRUE(server->running()) << server->error();
    job.port = server->port();
  }

  std::string Local(const std::string& name, const std::string& bytes) {
    WriteFile(local + "/" + name, bytes);
    return bytes;
  }

  bool Upload(const std::string& pending, const std::string& folder) {
    job.remotePath = folder;
    data.pending = pending;
    return ftp.RunUpload(job, data);
  }

  std::string WorkLog() const {
    std::string all;
    for (const auto& l : recorder.Lines(Pane::kWork)) all += l.text + "\n";
    return all;
  }
  bool Logged(const std::string& text, Colour colour) const {
    for (const auto& l : recorder.Lines(Pane::kWork))
      if (l.text == text && l.colour == colour) return true;
    return false;
  }
  // A failure line with its cause: `text` + "（" + a cause holding `cause` + "）".
  bool LoggedWithCause(const std::string& text, const std::string& cause, Colour colour) const {
    for (const auto& l : recorder.Lines(Pane::kWork)) {
      if (l.colour != colour || l.text.rfind(text + "（", 0) != 0 || !l.text.ends_with("）")) continue;
      const std::string said = l.text.substr(text.size());
      if (said.size() > std::string("（）").size() && said.find(cause) != std::string::npos) return true;
    }
    return false;
  }
  // Logins the server saw (the fixture's own check that the port is open is
  // a session too, but without a login).
  int Sessions() const { return CountOf(ReadFile(serverLog), "logged in"); }

  test::TempDir dir;
  std::string root = dir.File("root");
  std::string local = dir.File("local");
  std::string serverLog = dir.File("ftpd.log");
  std::unique_ptr<test::ServerProcess> server;
  run::LogSink log;
  run::LogRecorder recorder{log};
  FtpWorker ftp{log};
  FtpJob job;
  TRDataFTP data;
  std::vector<std::string> statuses;
};

TEST_F(FtpWorkerTest, UploadCreatesTheFolderLevelByLevelSkipsEmptyFilesAndDeletesWhatItSent) {
  std::string a = Local("a.txt", RandomBytes(1000, 1));
  std::string b = Local("b b.bin", RandomBytes(70000, 2));
  Local("empty.gif", "");
  job.deldownfile = true;
  std::vector<HttpProgress> progress;
  ftp.SetProgressListener([&](const HttpProgress& p) { progress.push_back(p); });
  // Entries are taken from the last line; a path before the name is dropped.
  ASSERT_TRUE(Upload("http://site/x/a.txt\r\nempty.gif\r\nc:\\dl\\b b.bin", "/up/2024/"));
  EXPECT_TRUE(data.result);
  EXPECT_EQ(data.pending, "");
  EXPECT_EQ(data.triesLeft, 2);
  EXPECT_EQ(ReadFile(root + "/up/2024/a.txt"), a);
  EXPECT_EQ(ReadFile(root + "/up/2024/b b.bin"), b);
  EXPECT_FALSE(Exists(root + "/up/2024/empty.gif"));
  EXPECT_TRUE(Logged("提示：文件无效", Colour::kBlue));
  // Uploaded files are gone locally, the invalid one stays.
  EXPECT_FALSE(Exists(local + "/a.txt"));
  EXPECT_FALSE(Exists(local + "/b b.bin"));
  EXPECT_TRUE(Exists(local + "/empty.gif"));

  std::string work = WorkLog();
  std::size_t first = work.find("执行：开始上传文件:\r\n      " + local + "/b b.bin");
  std::size_t second = work.find("执行：开始上传文件:\r\n      " + local + "/empty.gif");
  std::size_t third = work.find("执行：开始上传文件:\r\n      " + local + "/a.txt");
  ASSERT_NE(first, std::string::npos) << work;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(work.find("状态：成功上传文件为：\r\n      /up/2024/b b.bin (70000 字节)"), std::string::npos) << work;
  EXPECT_NE(work.find("状态：成功上传文件为：\r\n      /up/2024/a.txt (1000 字节)"), std::string::npos) << work;

  // The progress bar followed each file to its end and went back to 0.
  auto reached = [&](std::int64_t size) {
    return std::any_of(progress.begin(), progress.end(),
                       [&](const HttpProgress& p) { return p.total == size && p.now == size && p.percent == 100; });
  };
  EXPECT_TRUE(reached(70000));
  EXPECT_TRUE(reached(1000));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().total, 0);
  EXPECT_EQ(progress.back().now, 0);

  // The window's status panel followed the connection.
  auto has = [&](const char* s) { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); };
  EXPECT_TRUE(has("正在与主机连接"));
  EXPECT_TRUE(has("已与主机连接成功"));
  EXPECT_TRUE(has("文件传送中"));
}

TEST_F(FtpWorkerTest, ZeroByteOnlyEntryEmptiesTheListAndSucceeds) {
  Local("z.jpg", "");
  EXPECT_TRUE(Upload("z.jpg", "/"));
  EXPECT_EQ(data.pending, "");
  EXPECT_TRUE(Logged("提示：文件无效", Colour::kBlue));
}

// The size question is answered by one folder listing (MLSD) when the job has
// several files, or by SIZE per file (one file, or a server without MLSD):
// both give the same outcome.
class FtpSizeTest : public FtpWorkerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FtpWorkerTest::SetUp();
    if (IsSkipped() || GetParam()) return;
    server.reset();
    server = test::StartFtpServer(root, kUser, kPassword, serverLog, false);
    ASSERT_TRUE(server->running()) << server->error();
    job.port = server->port();
  }
};

TEST_P(FtpSizeTest, RemoteOfEqualSizeIsKeptSmallerContinuedAndLargerReplaced) {
  std::string same = Local("same.dat", RandomBytes(4000, 3));
  std::string small = Local("small.dat", RandomBytes(3000, 4));
  std::string part = Local("part.dat", RandomBytes(5000, 7));
  ::mkdir((root + "/f").c_str(), 0755);
  std::string stranger = RandomBytes(4000, 99);  // same size, other bytes: size decides
  WriteFile(root + "/f/same.dat", stranger);
  WriteFile(root + "/f/small.dat", RandomBytes(9000, 5));
  WriteFile(root + "/f/part.dat", part.substr(0, 1200));
  // The same name twice: the second finds the first one's upload.
  ASSERT_TRUE(Upload("b/part.dat\r\nsame.dat\r\nsmall.dat\r\na/part.dat", "/f/"));
  EXPECT_EQ(ReadFile(root + "/f/same.dat"), stranger);
  EXPECT_EQ(ReadFile(root + "/f/small.dat"), small);
  EXPECT_EQ(ReadFile(root + "/f/part.dat"), part);
  std::string work = WorkLog();
  EXPECT_EQ(CountOf(work, "状态：文件已存在"), 2) << work;  // same.dat, then part.dat again
  EXPECT_TRUE(Logged("状态：文件已存在", Colour::kBlack));
  EXPECT_EQ(CountOf(work, "状态：开始续传文件"), 1) << work;
  EXPECT_NE(work.find("/f/small.dat (3000 字节)"), std::string::npos) << work;
  EXPECT_NE(work.find("/f/part.dat (3800 字节)"), std::string::npos) << work;
  EXPECT_EQ(work.find("/f/same.dat ("), std::string::npos) << work;
  EXPECT_EQ(data.pending, "");
  const std::string seen = ReadFile(serverLog);
  EXPECT_EQ(CountOf(seen, "<- SIZE "), GetParam() ? 0 : 4);
}

INSTANTIATE_TEST_SUITE_P(Server, FtpSizeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithListing" : "SizePerFile");
                         });

TEST_F(FtpWorkerTest, UploadCutOffByAKilledServerResumesWithOnlyTheMissingBytes) {
  const std::size_t size = 24u << 20;
  std::string big = Local("big.bin", RandomBytes(size, 6));
  // The server dies a few megabytes in.
  pid_t pid = server->pid();
  std::atomic<bool> killed{false};
  ftp.SetProgressListener([&](const HttpProgress& p) {
    if (p.now > (4 << 20) && !killed.exchange(true)) ::kill(pid, SIGKILL);
  });
  EXPECT_FALSE(Upload("big.bin", "/r/"));
  ASSERT_TRUE(killed);
  // libcurl's word for the broken connection.
  EXPECT_TRUE(LoggedWithCause("错误：附件FTP上传失败", "", Colour::kRed)) << WorkLog();
  EXPECT_FALSE(ftp.LastCause().empty());
  EXPECT_EQ(data.pending, "big.bin");  // kept for the next try
  EXPECT_EQ(data.triesLeft, 1);
  const long long partial = FileSize(root + "/r/big.bin");
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, static_cast<long long>(size));

  ftp.SetProgressListener({});
  Restart();
  recorder.Clear();
  EXPECT_TRUE(Upload("big.bin", "/r/"));
  EXPECT_TRUE(Logged("状态：开始续传文件", Colour::kGreen));
  EXPECT_NE(WorkLog().find("状态：成功上传文件为：\r\n      /r/big.bin (" + std::to_string(size - partial) + " 字节)"),
            std::string::npos)
      << WorkLog();
  EXPECT_TRUE(ReadFile(root + "/r/big.bin") == big);
  EXPECT_EQ(data.triesLeft, 2);
}

TEST_F(FtpWorkerTest, ConnectionIsKeptForTheSameServerAndRenewedForAnother) {
  for (int i = 0; i < 5; ++i) Local("k" + std::to_string(i), RandomBytes(2000, 10 + i));
  ASSERT_TRUE(Upload("k0\r\nk1", "/a/"));
  ASSERT_TRUE(Upload("k2", "/b/c/"));
  data.triesLeft = 2;
  job.remotePath = "/a/k0";
  job.localPath = dir.File("k0.back");
  ASSERT_TRUE(ftp.RunDownload(job));
  EXPECT_EQ(ftp.connections(), 1);
  EXPECT_EQ(Sessions(), 1);

  // Another server: the kept connection is closed and a new one opened.
  test::TempDir otherRoot;
  auto other = test::StartFtpServer(otherRoot.path(), kUser, kPassword);
  ASSERT_TRUE(other->running());
  const int firstPort = job.port;
  job.port = other->port();
  job.localPath = local;
  ASSERT_TRUE(Upload("k3", "/"));
  EXPECT_EQ(ReadFile(otherRoot.File("k3")), RandomBytes(2000, 13));
  EXPECT_EQ(ftp.connections(), 2);
  EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), "已成功地与主机解除了连接") != statuses.end());

  // And back: the first server sees its second session only now.
  job.port = firstPort;
  ASSERT_TRUE(Upload("k4", "/a/"));
  EXPECT_EQ(ftp.connections(), 3);
  EXPECT_EQ(Sessions(), 2);
}

TEST_F(FtpWorkerTest, DownloadFetchesResumesOrLeavesACompleteFile) {
  std::string remote = RandomBytes(300000, 20);
  ::mkdir((root + "/pub").c_str(), 0755);
  WriteFile(root + "/pub/file one.zip", remote);
  struct Case {
    const char* name;
    std::string localBefore;
    bool expectTransfer;
  };
  const Case cases[] = {
      {"new", "", true},
      {"partial", remote.substr(0, 123457), true},
      {"complete", remote, false},
      {"local larger", remote + "tail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(std::string("dl-") + c.name);
    if (!c.localBefore.empty()) WriteFile(path, c.localBefore);
    long long moved = 0;
    ftp.SetProgressListener([&](const HttpProgress& p) { moved = std::max<long long>(moved, p.now); });
    job.remotePath = "pub/file one.zip";  // from the root, as an ftp:// address gives it
    job.localPath = path;
    ASSERT_TRUE(ftp.RunDownload(job));
    EXPECT_EQ(ftp.LastEnd(), FtpEnd::kDone);
    if (std::string(c.name) == "local larger")
      EXPECT_EQ(ReadFile(path), remote + "tail");
    else
      EXPECT_TRUE(ReadFile(path) == remote);
    EXPECT_EQ(moved, c.expectTransfer ? static_cast<long long>(remote.size() - c.localBefore.size()) : 0);
  }
  // A file that is not there fails and leaves nothing behind.
  job.remotePath = "/pub/missing.zip";
  job.localPath = dir.File("missing");
  EXPECT_FALSE(ftp.RunDownload(job));
  EXPECT_FALSE(Exists(dir.File("missing")));
}

// Connection failures, a folder that cannot be made, a local file that cannot
// be read: the job's lines, result and what is left in the pending list.
TEST_F(FtpWorkerTest, FailuresWriteTheirLinesAndKeepOrDropTheEntry) {
  Local("ok.txt", "payload");
  WriteFile(root + "/blocked", "a file where a folder is wanted");
  const int closedPort = test::FreeLoopbackPort();
  struct Case {
    const char* name;
    std::function<void(FtpJob&)> change;
    std::string folder;
    std::string pending;
    int triesBefore;
    bool forcepost;
    std::vector<std::pair<std::string, Colour>> lines;
    std::string pendingAfter;
    std::string cause;  // in the first line's "（…）": the server's reply or libcurl's message
  };
  const std::vector<Case> cases = {
      {"wrong password", [](FtpJob& j) { j.password = "not-the-password"; }, "/", "ok.txt", 2, false,
       {{"错误：FTP连接失败", Colour::kRed}}, "ok.txt", "530 Authentication failed."},
      {"unreachable server", [&](FtpJob& j) { j.port = closedPort; }, "/", "ok.txt", 1, false,
       {{"错误：FTP连接失败", Colour::kRed}}, "", "Failed to connect to 127.0.0.1 port"},  // no tries left: the list is emptied
      {"folder under a file, tries left", {}, "/blocked/sub/", "ok.txt", 2, false,
       {{"状态：FTP目录访问失败，尝试重新访问", Colour::kGreen}}, "ok.txt", ""},
      {"folder under a file, last try", {}, "/blocked/sub/", "ok.txt", 1, false,
       {{"状态：FTP目录访问失败，请检查是否有该目录创建、访问权限", Colour::kRed}}, "", "550 "},
      {"missing local file", {}, "/", "ok.txt\r\ngone.txt", 1, false,
       {{"错误：附件FTP上传失败", Colour::kRed}}, "ok.txt\r\ngone.txt", "本地文件无法打开：No such file or directory"},
      {"missing local file, forcepost", {}, "/", "ok.txt\r\ngone.txt", 1, true,
       {{"错误：附件FTP上传失败", Colour::kRed}, {"提示：已启用强制发布，继续执行", Colour::kBlue}}, "ok.txt",
       "本地文件无法打开"},
  };
  const FtpJob base = job;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    job = base;
    if (c.change) c.change(job);
    job.forcepost = c.forcepost;
    data.triesLeft = c.triesBefore;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Upload(c.pending, c.folder));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(data.result);
    EXPECT_EQ(ftp.LastEnd(), FtpEnd::kDone);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const auto& [text, colour] = c.lines[i];
      if (i == 0 && !c.cause.empty())
        EXPECT_TRUE(LoggedWithCause(text, c.cause, colour)) << text << "\n" << WorkLog();
      else
        EXPECT_TRUE(Logged(text, colour)) << text << "\n" << WorkLog();
    }
    if (!c.cause.empty()) {
      EXPECT_NE(ftp.LastCause().find(c.cause), std::string::npos) << ftp.LastCause();
    }
    EXPECT_EQ(data.pending, c.pendingAfter);
  }
  EXPECT_FALSE(Exists(root + "/ok.txt"));
  // The same worker still uploads once the job is right again.
  job = base;
  data.triesLeft = 2;
  EXPECT_TRUE(Upload("ok.txt", "/"));
  EXPECT_EQ(ReadFile(root + "/ok.txt"), "payload");
}

TEST_F(FtpWorkerTest, DownloadConnectionFailureWritesItsLine) {
  job.password = "wrong";
  job.remotePath = "/x";
  job.localPath = dir.File("x");
  EXPECT_FALSE(ftp.RunDownload(job));
  EXPECT_TRUE(LoggedWithCause("错误：FTP访问失败", "530 Authentication failed.", Colour::kRed)) << WorkLog();
  EXPECT_EQ(ftp.LastCause(), "530 Authentication failed.");
  EXPECT_FALSE(Exists(dir.File("x")));
}

// A server whose account or disk is full: the upload fails with the server's
// own reply in its line, and the entry is kept for the next try.
TEST_F(FtpWorkerTest, FullAccountOrDiskIsSaidWithTheServersReply) {
  const struct {
    const char* name;
    test::FtpFault fault;
    const char* cause;
  } cases[] = {
      {"quota", test::FtpFault::kQuota, "552 Disk quota exceeded."},
      {"disk full", test::FtpFault::kDiskFull, "426 Transfer aborted: No space left on device."},
  };
  Local("full.bin", RandomBytes(200000, 30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    auto full = test::StartFtpServer(root, kUser, kPassword, {}, true, 0, 0, c.fault);
    ASSERT_TRUE(full->running()) << full->error();
    job.port = full->port();
    data.triesLeft = 2;
    EXPECT_FALSE(Upload("full.bin", "/f/"));
    EXPECT_TRUE(LoggedWithCause("错误：附件FTP上传失败", c.cause, Colour::kRed)) << WorkLog();
    EXPECT_EQ(ftp.LastCause(), c.cause);
    EXPECT_EQ(data.pending, "full.bin");
  }
}

// A remote file announced larger than the cap is not fetched at all.
TEST_F(FtpWorkerTest, DownloadOverTheSizeCapIsRefusedBeforeItsFirstByte) {
  WriteFile(root + "/big.zip", RandomBytes(300000, 31));
  job.remotePath = "big.zip";
  job.localPath = dir.File("big.zip.tmp");
  job.maxFileBytes = 100000;
  EXPECT_FALSE(ftp.RunDownload(job));
  EXPECT_TRUE(ftp.LastSizeRefused());
  EXPECT_EQ(ftp.LastCause(), "文件大小300000字节，超过下载上限100000字节");
  EXPECT_TRUE(Logged("错误：文件大小300000字节，超过下载上限100000字节，已放弃下载：/big.zip", Colour::kRed))
      << WorkLog();
  EXPECT_FALSE(Exists(job.localPath));
  EXPECT_EQ(CountOf(ReadFile(serverLog), "RETR"), 0);

  // Within the cap it comes whole.
  job.maxFileBytes = 300000;
  EXPECT_TRUE(ftp.RunDownload(job));
  EXPECT_FALSE(ftp.LastSizeRefused());
  EXPECT_EQ(FileSize(job.localPath), 300000);

  // A file that grows after the server said its size: not a byte more than
  // the size said is written.
  WriteFile(root + "/grows.zip", RandomBytes(1000, 32));
  bool grown = false;
  ftp.SetStatusListener([&](const std::string& s) {
    if (s == "文件传送中" && !grown) {
      grown = true;
      WriteFile(root + "/grows.zip", RandomBytes(200000, 33));
    }
  });
  recorder.Clear();
  job.remotePath = "grows.zip";
  job.localPath = dir.File("grows.zip.tmp");
  EXPECT_FALSE(ftp.RunDownload(job));
  ASSERT_TRUE(grown);
  EXPECT_TRUE(ftp.LastSizeRefused());
  EXPECT_EQ(ftp.LastCause(), "服务器发送的数据多于它告知的文件大小（1000字节）");
  EXPECT_TRUE(Logged("错误：服务器发送的数据多于它告知的文件大小（1000字节），已放弃下载：/grows.zip", Colour::kRed))
      << WorkLog();
  EXPECT_LE(FileSize(job.localPath), 1000);
}

// A server that never answers: the no-progress time-out and, with a long
// time-out, the whole-transfer bound end the job in time.
TEST_F(FtpWorkerTest, SilentServerIsLeftAfterTheTimeOutOrTheTransferBound) {
  SilentServer silent;
  Local("s.txt", "x");
  struct Case {
    const char* name;
    long timeoutMs;
    long long limitMs;
  };
  for (const Case& c : {Case{"no progress", 400, 0}, Case{"whole transfer", 30000, 400}}) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    job.port = silent.port();
    job.timeoutMs = c.timeoutMs;
    job.transferLimitMs = c.limitMs;
    data.triesLeft = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Upload("s.txt", "/"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(ftp.LastEnd(), FtpEnd::kTimeout);
    EXPECT_TRUE(Logged("状态：FTP连接超时", Colour::kBlue)) << WorkLog();
    EXPECT_EQ(data.pending, "s.txt");
  }
}

TEST_F(FtpWorkerTest, StopDuringATransferEndsTheJobAndTheNextJobFinishesIt) {
  const std::size_t size = 32u << 20;
  std::string big = Local("stop.bin", RandomBytes(size, 30));
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point asked;
  ftp.SetProgressListener([&](const HttpProgress& p) {
    if (p.now > (1 << 20) && !stop.exchange(true)) asked = std::chrono::steady_clock::now();
  });
  job.remotePath = "/s/";
  data.pending = "stop.bin";
  EXPECT_FALSE(ftp.RunUpload(job, data, [&] { return stop.load(); }));
  // Well before the 32 MB would have gone (a generous bound: the machine may
  // be busy; the stop check runs every 10 ms).
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(ftp.LastEnd(), FtpEnd::kStopped);
  EXPECT_TRUE(Logged("状态：中止运行", Colour::kRed));
  EXPECT_FALSE(Logged("错误：附件FTP上传失败", Colour::kRed));
  EXPECT_EQ(data.pending, "stop.bin");
  EXPECT_LT(FileSize(root + "/s/stop.bin"), static_cast<long long>(size));

  // Abort() from another thread stops a download the same way.
  WriteFile(root + "/s/remote.bin", big);
  // One aborting thread, joined before the next job: a late Abort() would
  // rightly stop that job too.
  std::atomic<bool> aborting{false};
  std::thread aborter;
  ftp.SetProgressListener([&](const HttpProgress& p) {
    if (p.now > (1 << 20) && !aborting.exchange(true)) aborter = std::thread([this] { ftp.Abort(); });
  });
  job.remotePath = "/s/remote.bin";
  job.localPath = dir.File("remote.bin");
  EXPECT_FALSE(ftp.RunDownload(job));
  EXPECT_EQ(ftp.LastEnd(), FtpEnd::kStopped);
  if (aborter.joinable()) aborter.join();

  // The next jobs carry on where the stopped ones ended.
  ftp.SetProgressListener({});
  EXPECT_TRUE(ftp.RunDownload(job));
  EXPECT_TRUE(ReadFile(dir.File("remote.bin")) == big);
  job.remotePath = "/s/";
  job.localPath = local;
  EXPECT_TRUE(Upload("stop.bin", "/s/"));
  EXPECT_TRUE(ReadFile(root + "/s/stop.bin") == big);
}

// Proxy modes: SOCKS 5 without and with a user name, and an HTTP proxy that
// tunnels the control and data connections (CONNECT).
struct ProxyCase {
  const char* name;
  int mode;
  bool withUser;
  const char* refusal = "";  // what the line says when the proxy refuses the password
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class FtpProxyTest : public FtpWorkerTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(FtpProxyTest, UploadAndDownloadGoThroughTheProxy) {
  const ProxyCase& c = GetParam();
  std::string proxyLog = dir.File("proxy.log");
  std::unique_ptr<test::ServerProcess> proxy;
  const std::string puser = c.withUser ? "puser" : "";
  const std::string ppwd = c.withUser ? kProxyPassword : "";
  if (c.mode == 2)
    proxy = test::StartMicrosocks(puser, ppwd, proxyLog);
  else
    proxy = test::StartTinyproxy(dir.path(), puser, ppwd);
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  if (c.mode == 1) proxyLog = dir.File("tinyproxy.log");

  job.ftpisproxy = c.mode;
  job.ftpproxyurl = "127.0.0.1";
  job.ftpproxyport = proxy->port();
  job.ftpproxyuser = c.withUser ? " puser " : "";  // the user name is trimmed
  job.ftpproxypwd = ppwd;
  std::string bytes = Local("p.bin", RandomBytes(50000, 40));
  ASSERT_TRUE(Upload("p.bin", "/via/proxy/")) << WorkLog();
  EXPECT_EQ(ReadFile(root + "/via/proxy/p.bin"), bytes);
  job.remotePath = "/via/proxy/p.bin";
  job.localPath = dir.File("p.back");
  ASSERT_TRUE(ftp.RunDownload(job));
  EXPECT_EQ(ReadFile(dir.File("p.back")), bytes);
  // One control connection through the proxy served both jobs.
  EXPECT_EQ(ftp.connections(), 1);
  EXPECT_EQ(Sessions(), 1);
  // The proxy made the connections to the server.
  std::string seen = ReadFile(proxyLog);
  EXPECT_NE(seen.find("127.0.0.1:" + std::to_string(server->port())), std::string::npos) << seen;

  if (c.withUser) {
    // A wrong proxy password: nothing reaches the server.
    FtpWorker other(log);
    job.ftpproxypwd = "wrong";
    job.remotePath = "/via/";
    data.pending = "p.bin";
    data.triesLeft = 2;
    EXPECT_FALSE(other.RunUpload(job, data));
    EXPECT_TRUE(LoggedWithCause("错误：FTP连接失败", c.refusal, Colour::kRed)) << WorkLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpProxyTest,
                         ::testing::Values(ProxyCase{"Socks5", 2, false}, ProxyCase{"Socks5User", 2, true, "rejected by the SOCKS5 server"},
                                           ProxyCase{"HttpConnect", 1, false},
                                           ProxyCase{"HttpConnectUser", 1, true, "CONNECT tunnel failed"}),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin::net
