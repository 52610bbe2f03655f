// Whole runs of the headless program against loopback sites that misbehave:
// a source that breaks off, stalls, fails or is hijacked; a target that
// swallows a post without a usable answer; an FTP server that goes away in
// the middle of an upload; the program itself killed with SIGKILL while it
// queues, posts or marks. Every case ends with the same accounting: the
// database is sound, no row is half-written, and the target received each
// title at most once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "e2e_sites.h"
#include "net/translate_json.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "support/backend.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrin::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- faults

// The whole run on KS.db and on a PostgreSQL server.
class E2ePublishing : public ::testing::TestWithParam<test::Backend> {
 protected:
  // A new database of the backend for the data folder: empty for its KS.db,
  // else a new database on the server.
  std::string NewDatabase(const test::TempDir& dir) {
    return GetParam() == test::Backend::kSqlite ? "" : test::NewDatabaseName(GetParam(), dir);
  }
};
INSTANTIATE_TEST_SUITE_P(Backends, E2ePublishing, test::AllBackends(), test::BackendCaseName);

// One article of three meets a fault; it is marked with the stage's code and
// never reaches the target (or reaches it exactly once when the fault comes
// after the post went out), and the other two are posted once each. A second
// run changes nothing.
TEST_P(E2ePublishing, FaultyArticleIsMarkedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    // Sets the fault up on article 2.
    std::function<void(Sites&)> arrange;
    std::string flags;  // article 2's mark
    int posts;          // posts of article 2 the target received
    std::vector<std::pair<std::string, std::string>> settings = {};  // `settings set` first
  };
  // A page that keeps coming a few bytes at a time, never silent for long.
  auto drip = [](Sites& s) {
    test::Reply r = test::Reply::Html(ArticlePage(2));
    r.chunkSize = 4;
    r.chunkInterval = 300ms;
    s.source.Route("/a/2.htm", r);
  };
  const std::vector<Case> cases = {
      {"source resets mid-body",
       [](Sites& s) {
         test::Reply r = test::Reply::Html(ArticlePage(2));
         r.drop = true;
         r.dropAfter = 30;
         s.source.Route("/a/2.htm", r);
       },
       "A--2", 0},
      {"source stalls between drips",
       [](Sites& s) {
         test::Reply r = test::Reply::Html(ArticlePage(2));
         r.chunkSize = 16;
         r.chunkInterval = 5s;
         s.source.Route("/a/2.htm", r);
       },
       "A--2", 0},
      {"source drips past the bound on a page's whole transfer",
       drip,
       "A--2",
       0,
       {{"transfertimeout", "2"}}},
      {"source drips below the lowest average speed",
       drip,
       "A--2",
       0,
       {{"minspeed", "1000"}, {"minspeedafter", "1"}}},
      {"source answers 500 with a page that looks like an article",
       [](Sites& s) { s.source.Route("/a/2.htm", test::Reply::Html(ArticlePage(2), 500)); }, "A--2",
       0},
      {"target times out after taking the body",
       [](Sites& s) {
         s.AnswerPosts([](const std::string& title) {
           test::Reply r = test::Reply::Html("1");
           if (title == Title(2)) r.delay = 6s;
           return r;
         });
       },
       "A--11", 1},
      {"target answers garbage",
       [](Sites& s) {
         s.AnswerPosts([](const std::string& title) {
           return test::Reply::Html(title == Title(2) ? "<b>Fatal error</b>: \x01\xff in post.php"
                                                      : "1");
         });
       },
       "A--9", 1},
      {"target drops the connection after taking the body",
       [](Sites& s) {
         s.AnswerPosts([](const std::string& title) {
           test::Reply r = test::Reply::Html("1");
           if (title == Title(2)) {
             r.drop = true;
             r.dropAfter = 0;
           }
           return r;
         });
       },
       "A--11", 1},
      {"target answers 500 with its error page",
       [](Sites& s) {
         s.AnswerPosts([](const std::string& title) {
           return title == Title(2) ? test::Reply::Html("<h1>500 Internal Server Error</h1>", 500)
                                    : test::Reply::Html("1");
         });
       },
       "A--9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Sites sites(3);
    const std::string database = NewDatabase(dir);
    if (GetParam() == test::Backend::kPostgres) {
      ASSERT_FALSE(database.empty());
    }
    MakeDataFolder(dir.path(), sites, {}, {}, database);
    for (const auto& [name, value] : c.settings) {
      CliRun set = Cli(WithDb(database, {"--data-dir", dir.path(), "settings", "set", name, value}));
      ASSERT_EQ(set.rc, 0) << name << ": " << set.err;
    }
    c.arrange(sites);
    const auto began = std::chrono::steady_clock::now();
    CliRun run = Drain(dir.path(), database);
    // Every bound here is a few seconds: none waits for a default of minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(run.rc, 1) << run.out << run.err;
    auto rows = Rows(dir.path(), database);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]),
              "AP-0 " + c.flags + " AP-0")
        << run.out;
    auto posts = sites.Posts();
    EXPECT_EQ(posts.count(Title(1)) ? posts.at(Title(1)) : 0, 1);
    EXPECT_EQ(posts.count(Title(2)) ? posts.at(Title(2)) : 0, c.posts) << run.out;
    EXPECT_EQ(posts.count(Title(3)) ? posts.at(Title(3)) : 0, 1);
    ExpectSound(dir.path(), sites, database);
    // Nothing is taken again.
    run = Drain(dir.path(), database);
    EXPECT_EQ(sites.Posts(), posts);
  }
}

// A hijacked page is fetched again; the page that finally comes through is
// the one posted, and no hijacked text reaches the target.
TEST(E2eFaults, HijackedPagesAreFetchedAgainAndNeverPosted) {
  test::TempDir dir;
  Sites sites(2);
  MakeDataFolder(dir.path(), sites);
  CliRun set = Cli({"--data-dir", dir.path(), "settings", "set", "Trojancode", kHijack});
  ASSERT_EQ(set.rc, 0) << set.err;
  std::atomic<int> asked{0};
  sites.source.Route("/a/1.htm", [&](const test::RecordedRequest&) {
    if (++asked <= 2)
      return test::Reply::Html("<html><body><h1>" + Title(1) +
                               "</h1><div class=\"c\">广告 hijack-7788</div></body></html>");
    return test::Reply::Html(ArticlePage(1));
  });
  CliRun run = Drain(dir.path());
  EXPECT_EQ(run.rc, 0) << run.out << run.err;
  EXPECT_EQ(asked.load(), 3);
  auto bodies = sites.Bodies();
  EXPECT_EQ(bodies[Title(1)], Body(1));
  EXPECT_EQ(bodies[Title(2)], Body(2));
  ExpectSound(dir.path(), sites);
}

// ------------------------------------------------------------------- FTP

// Article 1 of the source links a 384 KB attachment of random bytes (from
// `seed`), long enough for a kill to land inside its upload. Answers the bytes.
std::string ServeArticleWithAttachment(Sites& sites, unsigned seed) {
  std::string picture(384 * 1024, '\0');
  std::mt19937 random(seed);
  for (auto& b : picture) b = static_cast<char>(random());
  test::Reply image;
  image.body = picture;
  image.contentType = "application/octet-stream";
  sites.source.Route("/f/1.bin", image);
  sites.source.Route("/a/1.htm",
                     test::Reply::Html("<html><body><h1>" + Title(1) + "</h1><div class=\"c\">" +
                                       Body(1) + "<a href=\"" + sites.source.Url("/f/1.bin") +
                                       "\">附件</a></div></body></html>"));
  return picture;
}

// The FTP server goes away while a picture is half uploaded and comes back on
// the same port: the next pass continues the file where it broke off, and the
// article, already posted, is posted only once.
TEST(E2eFaults, FtpUploadResumesAfterTheServerComesBack) {
  test::TempDir dir;
  const std::string root = dir.File("ftproot");
  fs::create_directories(root);
  auto ftp = test::StartFtpServer(root, "ks", "pw-ftp", {}, true, 0, 64 * 1024);
  if (!ftp->running()) GTEST_SKIP() << ftp->error();
  const int port = ftp->port();

  Sites sites(1);
  const std::string picture = ServeArticleWithAttachment(sites, 7);
  MakeDataFolder(dir.path(), sites,
                 {{"FTP", "1"},
                  {"FTPserver", "127.0.0.1"},
                  {"FTPport", std::to_string(port)},
                  {"FTPuser", "ks"},
                  {"FTPpsw", "pw-ftp"},
                  {"FTPpasv", "1"},
                  {"pathfile", "att"},
                  {"ymupdir", "0"},
                  {"ftpdelay", "1"},
                  {"URLfile", "http://127.0.0.1:1/att/"}},
                 {{"userparaflag", "<@标题@>0,0,0, ,0,<@/标题@><@正文@>0,-1,0, ,0,<@/正文@>"},
                  {"down", "1"},
                  {"filetype", "bin"},
                  {"filedownsign", "href"}});
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(db.Execute("update base set trymax=4"));
  }

  auto run = std::async(std::launch::async, [&] { return Drain(dir.path()); });
  // Wait until part of the file has arrived, then take the server away.
  fs::path remote;
  bool partial = false;
  for (int i = 0; i < 3000 && !partial; ++i) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      auto size = e.file_size(ec);
      partial = !ec && size > 16 * 1024 && size < picture.size();
      if (partial) remote = e.path();
    }
    if (!partial) std::this_thread::sleep_for(5ms);
  }
  if (!partial) {
    run.wait_for(60s);
    CliRun r = run.get();
    FAIL() << "the upload never started\n" << r.out << r.err;
  }
  kill(ftp->pid(), SIGKILL);
  ftp.reset();
  const auto cut = fs::file_size(remote);
  ftp = test::StartFtpServer(root, "ks", "pw-ftp", {}, true, port);
  ASSERT_TRUE(ftp->running()) << ftp->error();

  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  CliRun r = run.get();

  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_LT(cut, picture.size());
  EXPECT_NE(r.out.find("状态：开始续传文件"), std::string::npos) << r.out;
  // The broken upload's line says what broke it.
  EXPECT_NE(r.out.find("错误：附件FTP上传失败（"), std::string::npos) << r.out;
  EXPECT_TRUE(test::ReadFile(remote.string()) == picture) << "the file on the server differs";
  auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Flags(rows[0]), "AP-0");
  EXPECT_EQ(sites.Posts()[Title(1)], 1);
  ExpectSound(dir.path(), sites);
}

// The publish rule's columns for uploads to `port`, and the collection
// rule's for the files of the article's body.
Columns FtpPostColumns(int port, const std::string& password) {
  return {{"FTP", "1"},          {"FTPserver", "127.0.0.1"}, {"FTPport", std::to_string(port)},
          {"FTPuser", "ks"},     {"FTPpsw", password},       {"FTPpasv", "1"},
          {"pathfile", "att"},   {"ymupdir", "0"},           {"URLfile", "http://127.0.0.1:1/att/"}};
}
Columns BodyFilesColumns(const std::string& filetype, const std::string& filedownurl = "") {
  return {{"userparaflag", "<@标题@>0,0,0, ,0,<@/标题@><@正文@>0,-1,0, ,0,<@/正文@>"},
          {"down", "1"},
          {"filetype", filetype},
          {"filedownurl", filedownurl},
          {"filedownsign", "href|src"}};
}
// Every regular file under `root`, by its path relative to it.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  return out;
}

// The source serves an attachment under a script's name (Content-Disposition
// "shell.php"): it reaches the target's FTP folder as ".bin" only, the post
// links to that name, and the run says so in purple.
TEST(E2eFaults, ServedScriptNameNeverReachesTheTargetsFolder) {
  test::TempDir dir;
  const std::string root = dir.File("ftproot");
  fs::create_directories(root);
  auto ftp = test::StartFtpServer(root, "ks", "pw-ftp");
  if (!ftp->running()) GTEST_SKIP() << ftp->error();

  Sites sites(1);
  test::Reply script;
  script.body = "<?php system($_GET['c']); ?>";
  script.contentType = "application/x-httpd-php";
  script.headers = {{"Content-Disposition", "attachment; filename=\"shell.php\""}};
  sites.source.Route("/down.asp", script);
  sites.source.Route("/a/1.htm",
                     test::Reply::Html("<html><body><h1>" + Title(1) + "</h1><div class=\"c\">" + Body(1) +
                                       "<a href=\"" + sites.source.Url("/down.asp?id=1") +
                                       "\">附件</a></div></body></html>"));
  MakeDataFolder(dir.path(), sites, FtpPostColumns(ftp->port(), "pw-ftp"), BodyFilesColumns("jpg", "down.asp?id="));
  CliRun r = Drain(dir.path());
  EXPECT_EQ(r.rc, 0) << r.out << r.err;

  const auto uploaded = FilesUnder(root);
  ASSERT_EQ(uploaded.size(), 1u) << r.out;
  EXPECT_TRUE(uploaded[0].starts_with("att/") && uploaded[0].ends_with(".bin")) << uploaded[0];
  EXPECT_EQ(test::ReadFile(root + "/" + uploaded[0]), script.body);
  for (const auto& f : FilesUnder(dir.path())) EXPECT_FALSE(f.ends_with(".php")) << f;
  const std::string posted = sites.Bodies()[Title(1)];
  EXPECT_NE(posted.find("http://127.0.0.1:1/" + uploaded[0]), std::string::npos) << posted;
  EXPECT_EQ(posted.find(".php"), std::string::npos) << posted;
  EXPECT_NE(r.out.find("警告：服务器给出的扩展名“php”不在允许之列，文件改存为.bin"), std::string::npos) << r.out;
  auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Flags(rows[0]), "AP-0");
  ExpectSound(dir.path(), sites);
}

// A file that cannot be had, or cannot be put on the target, fails its
// article with a line that says why.
TEST(E2eFaults, FileFailuresSayWhy) {
  test::Reply page = test::Reply::Html(
      "<!DOCTYPE html><html><head><title>403</title></head><body>Forbidden</body></html>\r\n\r\n");
  page.contentType = "image/jpeg";
  test::Reply picture;
  picture.body = "\xFF\xD8\xFF\xE0 a small picture";
  picture.contentType = "image/jpeg";
  test::Reply big = picture;
  big.body += std::string(2u << 20, 'j');
  test::Reply empty = picture;
  empty.body.clear();
  struct Case {
    const char* name;
    test::Reply file;  // what the source serves as the article's picture
    test::FtpFault fault;
    std::string password;  // the publish rule's FTP password
    Columns settings;      // `settings set` first
    std::string line;      // in the run's output
    std::string flags;     // the article's mark
    int posts;
  };
  const std::vector<Case> cases = {
      {"a page served as the picture", page, test::FtpFault::kNone, "pw-ftp", {},
       "状态：文件下载失败（内容不是图片，而是HTML网页（85字节））", "A--7", 0},
      {"a picture over the size cap", big, test::FtpFault::kNone, "pw-ftp", {{"downloadmax", "1"}},
       "状态：文件下载失败（文件大小2097172字节，超过下载上限1MB）", "A--7", 0},
      {"an empty picture", empty, test::FtpFault::kNone, "pw-ftp", {}, "状态：文件下载失败（文件为空（0字节））",
       "A--7", 0},
      {"a full FTP account", picture, test::FtpFault::kQuota, "pw-ftp", {},
       "错误：附件FTP上传失败（552 Disk quota exceeded.）", "AP-8", 1},
      {"a full FTP disk", picture, test::FtpFault::kDiskFull, "pw-ftp", {},
       "错误：附件FTP上传失败（426 Transfer aborted: No space left on device.）", "AP-8", 1},
      {"a wrong FTP password", picture, test::FtpFault::kNone, "not-the-password", {},
       "错误：FTP连接失败（530 Authentication failed.）", "AP-8", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string root = dir.File("ftproot");
    fs::create_directories(root);
    auto ftp = test::StartFtpServer(root, "ks", "pw-ftp", {}, true, 0, 0, c.fault);
    if (!ftp->running()) GTEST_SKIP() << ftp->error();
    Sites sites(1);
    sites.source.Route("/p/1.jpg", c.file);
    sites.source.Route("/a/1.htm", test::Reply::Html("<html><body><h1>" + Title(1) + "</h1><div class=\"c\">" +
                                                     Body(1) + "<img src=\"" + sites.source.Url("/p/1.jpg") +
                                                     "\"></div></body></html>"));
    MakeDataFolder(dir.path(), sites, FtpPostColumns(ftp->port(), c.password), BodyFilesColumns("jpg"));
    for (const auto& [name, value] : c.settings) {
      CliRun set = Cli({"--data-dir", dir.path(), "settings", "set", name, value});
      ASSERT_EQ(set.rc, 0) << name << ": " << set.err;
    }
    CliRun r = Drain(dir.path());
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);
    auto rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Flags(rows[0]), c.flags) << r.out;
    EXPECT_EQ(sites.Posts()[Title(1)], c.posts);
    if (c.posts == 0) {
      EXPECT_TRUE(FilesUnder(root).empty());
    }
  }
}

// A gate a site's handler waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::promise<void> reached;
  bool once = false;
  void Arrive() {
    std::unique_lock lock(mutex);
    if (!once) {
      once = true;
      reached.set_value();
    }
    cv.wait_for(lock, 30s, [this] { return open; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// --------------------------------------------------------------- signals

// SIGTERM while a stage of article 2 waits on the network: before anything
// went to the target the article stays queued (the next run takes it and
// posts it once); once its post has gone out it is marked as a failed post
// and never sent again.
TEST(E2eFaults, SignalInsideAStageKeepsOrMarksTheArticleAsItsStageSays) {
  struct Case {
    const char* name;
    const char* gated;  // the path whose handler holds article 2
    std::string after_signal;
    int posts_after_signal;
  };
  const std::vector<Case> cases = {
      {"fetching the article page", "/a/2.htm", "---0", 0},
      {"downloading its file", "/f/2.bin", "---0", 0},
      {"posting it", "/post.php", "A--11", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Sites sites(3);
    Gate gate;
    for (int n = 1; n <= 3; ++n) {
      const std::string page = "<html><body><h1>" + Title(n) + "</h1><div class=\"c\">" + Body(n) +
                               "<a href=\"" + sites.source.Url("/f/" + std::to_string(n) + ".bin") +
                               "\">附件</a></div></body></html>";
      const std::string path = "/a/" + std::to_string(n) + ".htm";
      sites.source.Route(path, [&gate, &c, page, path, n](const test::RecordedRequest&) {
        if (n == 2 && path == c.gated) gate.Arrive();
        return test::Reply::Html(page);
      });
      const std::string file = "/f/" + std::to_string(n) + ".bin";
      sites.source.Route(file, [&gate, &c, file, n](const test::RecordedRequest&) {
        if (n == 2 && file == c.gated) gate.Arrive();
        test::Reply r = test::Reply::Html("file " + std::to_string(n));
        r.contentType = "application/octet-stream";
        return r;
      });
    }
    sites.AnswerPosts([&gate, &c](const std::string& title) {
      if (title == Title(2) && std::string(c.gated) == "/post.php") gate.Arrive();
      return test::Reply::Html("1");
    });
    MakeDataFolder(dir.path(), sites, {{"URLfile", "http://127.0.0.1:1/att/"}, {"ymupdir", "0"}},
                   {{"userparaflag", "<@标题@>0,0,0, ,0,<@/标题@><@正文@>0,-1,0, ,0,<@/正文@>"},
                    {"down", "1"},
                    {"filetype", "bin"},
                    {"filedownsign", "href"}});

    auto run = std::async(std::launch::async, [&] { return Drain(dir.path()); });
    ASSERT_EQ(gate.reached.get_future().wait_for(30s), std::future_status::ready);
    kill(getpid(), SIGTERM);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    gate.Open();
    CliRun first = run.get();
    EXPECT_EQ(first.rc, 143) << first.out << first.err;
    auto rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 3u) << first.out;
    EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]),
              "AP-0 " + c.after_signal + " ---0")
        << first.out;
    auto posts = sites.Posts();
    EXPECT_EQ(posts.count(Title(2)) ? posts.at(Title(2)) : 0, c.posts_after_signal);
    ExpectSound(dir.path(), sites);

    // The next run goes on from there.
    CliRun again = Drain(dir.path());
    rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]),
              "AP-0 " + std::string(c.after_signal == "---0" ? "AP-0" : c.after_signal) + " AP-0")
        << again.out;
    posts = sites.Posts();
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(posts.count(Title(n)) ? posts.at(Title(n)) : 0, 1) << n;
    ExpectSound(dir.path(), sites);
  }
}

// SIGTERM while the body of article 2 is being translated, inside the post
// stage but before anything went to the target: the article stays queued
// (nothing was sent), and the next run posts it once.
TEST(E2eFaults, SignalDuringTheTranslationBeforeThePostKeepsTheArticleQueued) {
  test::TempDir dir;
  Sites sites(3);
  test::HttpServer libre;
  Gate gate;
  libre.Route("/translate", [&gate](const test::RecordedRequest& r) {
    std::map<std::string, std::string> fields;
    net::ParseJsonObject(r.body, fields);
    if (fields["q"] == Body(2)) gate.Arrive();
    test::Reply reply;
    reply.body = "{\"translatedText\":" + net::JsonQuote("[en]" + fields["q"]) + "}";
    reply.contentType = "application/json";
    return reply;
  });
  MakeDataFolder(dir.path(), sites, {{"transmod", "2"}, {"TransLang", "1"}, {"TransParas", ",content,"}});
  CliRun set = Cli({"--data-dir", dir.path(), "settings", "set", "libreurl", libre.Url("/")});
  ASSERT_EQ(set.rc, 0) << set.err;

  auto run = std::async(std::launch::async, [&] { return Drain(dir.path()); });
  ASSERT_EQ(gate.reached.get_future().wait_for(30s), std::future_status::ready);
  kill(getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  gate.Open();
  CliRun first = run.get();
  EXPECT_EQ(first.rc, 143) << first.out << first.err;
  auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]), "AP-0 ---0 ---0") << first.out;
  EXPECT_EQ(sites.Posts().count(Title(2)), 0u);

  CliRun again = Drain(dir.path());
  rows = Rows(dir.path());
  EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]), "AP-0 AP-0 AP-0") << again.out;
  EXPECT_EQ(sites.Bodies()[Title(2)], "[en]" + Body(2));
  ExpectSound(dir.path(), sites);
}

// --------------------------------------------------------------- SIGKILL

#ifdef KESTRIN_CLI_PROGRAM
// SIGKILL at three moments of a run, then a new run: the file is sound, no
// title went out twice, and every article ends marked. The moments are held
// open on purpose: queueing and marking by a trigger that makes the row
// writes slow, posting by a target that does not answer. Killed while it
// posts or writes the posted mark, the article stays "in doubt" (11).
TEST(E2eFaults, KilledRunLeavesASoundQueueAndTheNextRunGoesOn) {
  // Slow writes: each fires a count over 27 million joined rows (seconds).
  const std::string burn = "select count(*) from burn a, burn b, burn c where a.x + b.x + c.x > 0";
  struct Case {
    const char* name;
    std::string trigger;    // installed before the first run, dropped before the second
    std::string wait_line;  // the output line after which the kill comes (empty: the post gate)
    int times;              // ... at its nth showing
    std::string killed;     // the queue right after the kill (the moment was hit)
    std::string
        article2;  // mark of article 2 after both runs ("" : posted or not, as the kill fell)
  };
  const std::vector<Case> cases = {
      {"while queueing", "create trigger slow after insert on list begin " + burn + "; end",
       "执行：开始更新采集列表", 1, "", "AP-0"},
      {"while posting", "", "", 0, "AP-0 A--11 ---0", "A--11"},
      {"while marking",
       "create trigger slow after update of actionflag on list when new.postflag=1 and new.id=2 "
       "begin " +
           burn + "; end",
       "执行：文章发布开始", 2, "AP-0 A--11 ---0", "A--11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Sites sites(3);
    MakeDataFolder(dir.path(), sites);
    Gate gate;
    if (c.wait_line.empty()) {
      sites.AnswerPosts([&gate](const std::string& title) {
        if (title == Title(2)) gate.Arrive();
        return test::Reply::Html("1");
      });
    }
    {
      storage::Database db;
      ASSERT_TRUE(db.Open(dir.File("KS.db")));
      ASSERT_TRUE(db.Execute(
          "create table burn (x); "
          "with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
          "insert into burn select i from n"))
          << db.error();
      if (!c.trigger.empty()) {
        ASSERT_TRUE(db.Execute(c.trigger)) << db.error();
      }
    }
    {
      Child child(dir.path(), dir.File("out1.txt"));
      if (c.wait_line.empty()) {
        ASSERT_EQ(gate.reached.get_future().wait_for(30s), std::future_status::ready)
            << child.Output();
      } else {
        ASSERT_TRUE(child.WaitFor(c.wait_line, c.times)) << child.Output();
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_TRUE(child.Kill()) << "the run ended before the kill:\n" << child.Output();
      gate.Open();
    }
    ExpectSound(dir.path(), sites);
    std::string killed;
    for (const auto& r : Rows(dir.path())) killed += (killed.empty() ? "" : " ") + Flags(r);
    EXPECT_EQ(killed, c.killed);
    {
      storage::Database db;
      ASSERT_TRUE(db.Open(dir.File("KS.db")));
      ASSERT_TRUE(db.Execute("drop trigger if exists slow")) << db.error();
    }
    sites.AnswerPosts(nullptr);
    CliRun again = Drain(dir.path());
    auto rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 3u) << again.out;
    for (const auto& r : rows) EXPECT_TRUE(r.actionflag) << r.title << "\n" << again.out;
    EXPECT_EQ(Flags(rows[0]), "AP-0");
    if (!c.article2.empty()) {
      EXPECT_EQ(Flags(rows[1]), c.article2) << again.out;
    }
    EXPECT_EQ(Flags(rows[2]), "AP-0");
    auto posts = sites.Posts();
    EXPECT_EQ(posts[Title(1)], 1);
    EXPECT_EQ(posts[Title(2)], 1);
    EXPECT_EQ(posts[Title(3)], 1);
    ExpectSound(dir.path(), sites);
    // A post left in doubt is named at the start of the next run.
    if (c.article2 == "A--11") {
      EXPECT_NE(again.out.find("警告：文章“" + Title(2) + "”（编号2，方案1）发布结果未知（可能未发送，也可能已发布）"),
                std::string::npos)
          << again.out;
    }
  }
}

// A handler that holds every request it sees until the test lets it go,
// counting arrivals.
struct Holder {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void Arrive() {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 30s, [this] { return open; });
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// An article that the program dies on (killed, or crashed: SIGSEGV) while it
// has it in hand: the next run takes it again with a line; after the second
// death it is marked failed with the code of the stage it died in, with a
// red line, and the run goes on with the others.
TEST(E2eFaults, ArticleThatKillsTheProgramTwiceIsMarkedFailed) {
  // The crash leaves no core file behind (the child inherits the limit).
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &core);
  test::TempDir dir;
  Sites sites(3);
  Holder holder;
  sites.source.Route("/a/2.htm", [&](const test::RecordedRequest&) {
    holder.Arrive();
    return test::Reply::Html(ArticlePage(2));
  });
  MakeDataFolder(dir.path(), sites);
  for (int death : {1, 2}) {
    SCOPED_TRACE(death);
    Child child(dir.path(), dir.File("out" + std::to_string(death) + ".txt"));
    ASSERT_TRUE(holder.WaitFor(death)) << child.Output();
    if (death == 2) {
      EXPECT_NE(child.Output().find("警告：上次运行在处理本文时中途退出（崩溃或被强行结束），重新处理"),
                std::string::npos)
          << child.Output();
    }
    EXPECT_TRUE(child.Kill(death == 1 ? SIGKILL : SIGSEGV)) << child.Output();
    auto rows = Rows(dir.path());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Flags(rows[1]), "---0");
  }
  holder.Open();
  CliRun third = Drain(dir.path());
  EXPECT_NE(third.out.find("错误：程序已2次在处理本文时中途退出（崩溃或被强行结束），本文不再自动处理，标记为“2 文章采集失败”"),
            std::string::npos)
      << third.out;
  auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]), "AP-0 A--2 AP-0") << third.out;
  EXPECT_EQ(sites.source.Requests("/a/2.htm").size(), 2u);
  ExpectSound(dir.path(), sites);
}

// Killed while the files of a posted article go up (the plan posts first):
// the row says "posted, files pending" (postflag, errflag 8, still queued);
// the next run finishes the upload without posting again, and the file on
// the server is whole.
TEST(E2eFaults, KilledDuringTheUploadAfterThePostTheNextRunFinishesTheFiles) {
  test::TempDir dir;
  const std::string root = dir.File("ftproot");
  fs::create_directories(root);
  auto ftp = test::StartFtpServer(root, "ks", "pw-ftp", {}, true, 0, 64 * 1024);
  if (!ftp->running()) GTEST_SKIP() << ftp->error();

  Sites sites(1);
  const std::string picture = ServeArticleWithAttachment(sites, 11);
  MakeDataFolder(dir.path(), sites,
                 {{"FTP", "1"},
                  {"FTPserver", "127.0.0.1"},
                  {"FTPport", std::to_string(ftp->port())},
                  {"FTPuser", "ks"},
                  {"FTPpsw", "pw-ftp"},
                  {"FTPpasv", "1"},
                  {"pathfile", "att"},
                  {"ymupdir", "0"},
                  {"URLfile", "http://127.0.0.1:1/att/"}},
                 {{"userparaflag", "<@标题@>0,0,0, ,0,<@/标题@><@正文@>0,-1,0, ,0,<@/正文@>"},
                  {"down", "1"},
                  {"filetype", "bin"},
                  {"filedownsign", "href"}});
  fs::path remote;
  {
    Child child(dir.path(), dir.File("out1.txt"));
    bool partial = false;
    for (int i = 0; i < 3000 && !partial; ++i) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file()) continue;
        auto size = e.file_size(ec);
        partial = !ec && size > 16 * 1024 && size < picture.size();
        if (partial) remote = e.path();
      }
      if (!partial) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(partial) << child.Output();
    EXPECT_TRUE(child.Kill()) << child.Output();
  }
  auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Flags(rows[0]), "-P-8");
  EXPECT_EQ(sites.Posts()[Title(1)], 1);
  EXPECT_LT(fs::file_size(remote), picture.size());
  ExpectSound(dir.path(), sites);

  CliRun again = Drain(dir.path());
  EXPECT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("执行：文章已发布，继续上传附件"), std::string::npos) << again.out;
  EXPECT_TRUE(test::ReadFile(remote.string()) == picture) << "the file on the server differs";
  rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Flags(rows[0]), "AP-0");
  EXPECT_EQ(sites.Posts()[Title(1)], 1);
  ExpectSound(dir.path(), sites);
}
#endif

// Posts in doubt (the target took the post and its answer never came): the
// run says so, the next runs name them at their start and leave them alone,
// `queue` shows their text, and the user settles them with `settle`: as
// published, or sent again.
TEST(E2eFaults, PostsInDoubtWaitForTheUserToSettleThem) {
  test::TempDir dir;
  Sites sites(3);
  MakeDataFolder(dir.path(), sites);
  std::atomic<bool> slow{true};
  sites.AnswerPosts([&](const std::string& title) {
    test::Reply r = test::Reply::Html("1");
    if (slow && title != Title(1)) r.delay = 4s;
    return r;
  });
  CliRun first = Drain(dir.path());
  EXPECT_EQ(first.rc, 1);
  EXPECT_NE(first.out.find("警告：文章已发出但没有收到结果，发布结果未知（可能未发送，也可能已发布）"), std::string::npos)
      << first.out;
  auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]), "AP-0 A--11 A--11");
  slow = false;

  CliRun second = Drain(dir.path());
  for (int n : {2, 3})
    EXPECT_NE(second.out.find("警告：文章“" + Title(n) + "”（编号" + std::to_string(n) + "，方案1）发布结果未知"),
              std::string::npos)
        << second.out;
  EXPECT_EQ(sites.Posts()[Title(2)], 1);
  CliRun queue = Cli({"--data-dir", dir.path(), "queue"});
  EXPECT_NE(queue.out.find("\t0\t0\t1\t11\t11 发布结果未知（可能未发送，也可能已发布）\n"), std::string::npos)
      << queue.out;

  // Article 2 is on the target: settled as published. Article 3 the user
  // sends again. Article 1 was never in doubt.
  CliRun posted = Cli({"--data-dir", dir.path(), "settle", "--posted", "2"});
  EXPECT_EQ(posted.rc, 0) << posted.err;
  CliRun again = Cli({"--data-dir", dir.path(), "settle", "--resend", "3"});
  EXPECT_EQ(again.rc, 0) << again.err;
  CliRun refused = Cli({"--data-dir", dir.path(), "settle", "--posted", "1"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("文章1：不是发布结果未知的文章，未改动"), std::string::npos) << refused.err;
  EXPECT_EQ(Cli({"--data-dir", dir.path(), "settle", "--maybe", "3"}).rc, 2);

  CliRun third = Drain(dir.path());
  EXPECT_EQ(third.out.find("发布结果未知"), std::string::npos) << third.out;
  rows = Rows(dir.path());
  EXPECT_EQ(Flags(rows[0]) + " " + Flags(rows[1]) + " " + Flags(rows[2]), "AP-0 AP-0 AP-0");
  auto posts = sites.Posts();
  EXPECT_EQ(posts[Title(1)], 1);
  EXPECT_EQ(posts[Title(2)], 1);
  EXPECT_EQ(posts[Title(3)], 2);  // the user's choice: sent once more
}

}  // namespace
}  // namespace kestrin::cli
