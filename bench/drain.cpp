// The whole article pipeline under load: N queued articles of about 20 KB,
// each with one PNG picture (watermarked on download), served by a loopback
// source site and posted to a loopback target, drained by `kestrin-cli run
// --drain` called in-process. Prints the rate, the time of each stage per
// article and the resident memory after the first 100 articles and at the end.
//
//   bench_drain [COUNT] [FOLDER]   (default 10000 articles, a new folder under
//                                   the build folder)
//
// Then the same drain on tmpfs (/dev/shm): `drain_rate_disk` and
// `drain_rate_tmpfs`, and their ratio as `drain disk share`: how much of the
// code's own pace is left once the marks that must survive a power cut are
// synced to a disk (the others wait for a checkpoint).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cli/cli.h"
#include "storage/counters.h"
#include "publish/image_codecs.h"
#include "demo/demo_server.h"
#include "run/stage_clock.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace {

namespace fs = std::filesystem;
using kestrin::demo::DemoReply;
using kestrin::demo::DemoRequest;
using kestrin::demo::DemoServer;
using kestrin::run::StageClock;
using kestrin::run::StageId;
using kestrin::bench::CpuSeconds;
using kestrin::bench::NullBuffer;
using kestrin::bench::Png;

double VmRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// About 20 KB of text in paragraphs.
std::string ArticleText(int n) {
  std::string text;
  int p = 0;
  while (text.size() < 20 * 1024)
    text += "<p>第" + std::to_string(n) + "篇文章的第" + std::to_string(++p) +
            "段：Kestrin 把文章从来源网站带到目标网站，一段一段地整理好再发出去。"
            "The quick brown fox jumps over the lazy dog, again and again.</p>\n";
  return text;
}

bool Exec(kestrin::storage::Database& db, const std::string& sql) {
  if (db.Execute(sql)) return true;
  std::fprintf(stderr, "bench_drain: %s\n  %s\n", db.error().c_str(), sql.c_str());
  return false;
}

// A new folder under `parent`; empty (said why) when it cannot be made.
std::string NewFolder(const std::string& parent) {
  std::string tmpl = parent + "/kestrin-bench-drain-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror(("bench_drain: mkdtemp " + parent).c_str());
    return {};
  }
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;

  const std::string dir = NewFolder(argc > 2 ? argv[2] : KESTRIN_BUILD_DIR);
  if (dir.empty()) return 1;

  const std::string picture = Png(320, 200, false, 3);
  const std::string logo_path = dir + "/logo.png";
  std::ofstream(logo_path, std::ios::binary) << Png(64, 32, true, 5);

  std::atomic<int> posts{0};
  // The picture address needs the port, known once the site runs; pages are
  // asked for only after that.
  std::string img_base;
  DemoServer source([&](const DemoRequest& r) {
    DemoReply reply;
    if (r.path == "/list.htm") {
      // Links already queued: the list step finds nothing new.
      reply.body = "<html><body><ul><li><a href=\"/a/1.htm\">第1篇文章</a></li></ul></body></html>";
    } else if (r.path.rfind("/img/", 0) == 0) {
      reply.content_type = "image/png";
      reply.body = picture;
    } else if (r.path.rfind("/a/", 0) == 0) {
      const std::string n = std::to_string(std::atoi(r.path.c_str() + 3));
      reply.body = "<html><head><meta charset=\"utf-8\"></head><body><h1>第" + n +
                   "篇文章</h1><div class=\"c\">" + ArticleText(std::atoi(n.c_str())) +
                   "<p><img src=\"" + img_base + n + ".png\"></p></div></body></html>";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  DemoServer target([&](const DemoRequest& r) {
    DemoReply reply;
    if (r.path == "/post.php") {
      ++posts;
      reply.body = "1";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  std::string error;
  if (!source.Start(&error) || !target.Start(&error)) {
    std::fprintf(stderr, "bench_drain: %s\n", error.c_str());
    return 1;
  }
  img_base = source.Url("/img/");

  // The data folder: rules, plan and the queue.
  auto make_folder = [&](const std::string& folder) {
    kestrin::storage::Database db;
    if (!db.Open(folder + "/KS.db") || !kestrin::storage::CreateSchema(db)) {
      std::fprintf(stderr, "bench_drain: cannot make the database: %s\n", db.error().c_str());
      return false;
    }
    bool ok = Exec(db, "update base set readtimeout=10, trymax=1, delaytime=0") &&
              Exec(db, "insert into Glist (G_name, g_type) values ('组', 'plan')");
    auto st = db.Prepare(
        "insert into rule_c (name, Urllist, RLlisttitle, Urlfile, pagesname, pagesitem, "
        "userpararule, userparaflag,"
        " len_t, lentl, sort, isurlencode, down, filetype, filedownsign) values ('源站', :list,"
        " '<a href=\"<%fileid%>\"><%title%></a>', :file, '正文页', "
        "'<@正文页@>标题\r\n正文<@/正文页@>',"
        " '<@标题@><h1><%content%></h1><@/标题@><@正文@><div "
        "class=\"c\"><%content%></div><@/正文@>',"
        " '<@标题@>0,0,0, ,0,<@/标题@><@正文@>0,-1,0, ,0,<@/正文@>', 0, 200, 1, 0, 1, 'png', "
        "'src')");
    st.Bind("list", source.Url("/list.htm")).Bind("file", source.Url("") + "<%fileid%>");
    ok = ok && st.Exec();
    auto key = db.Prepare(
        "insert into rule_key (name, imgmark, imgmarkfilename, imgwz, imgalpha, logow, logoh)"
        " values ('水印', 1, :logo, 9, 200, 1.5, 1.5)");
    key.Bind("logo", logo_path);
    ok = ok && key.Exec();
    auto post = db.Prepare(
        "insert into rule_post (name, URLpost, URLfile, ymupdir, ptitle, pcontent, codepage, "
        "Len_t_s, Len_t_l,"
        " Len_c_s, len_c_l) values ('目标站', :post, :files, 0, 'title', 'content', 1, 1, 200, 1, "
        "1000000)");
    post.Bind("post", target.Url("/post.php")).Bind("files", target.Url("/uploads/"));
    ok = ok && post.Exec();
    ok = ok && Exec(db,
                    "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay)"
                    " values ('压测方案', 1, 1, 1, 1, 0)");
    ok = ok && Exec(db, "begin");
    for (int n = 1; ok && n <= count; ++n) {
      auto q = db.Prepare("insert into list (planid, title, link) values (1, :t, :l)");
      q.Bind("t", "第" + std::to_string(n) + "篇文章")
          .Bind("l", source.Url("/a/" + std::to_string(n) + ".htm"));
      ok = q.Exec();
    }
    ok = ok && Exec(db, "commit");
    if (!ok) {
      std::fprintf(stderr, "bench_drain: cannot fill the database: %s\n", db.error().c_str());
      return false;
    }
    return true;
  };
  if (!make_folder(dir)) return 1;

  StageClock clock;
  kestrin::run::SetStageClock(&clock);
  std::atomic<bool> done{false};
  double rss_100 = 0;
  std::thread watcher([&] {
    const int first = std::min(100, count);
    while (!done.load() && clock.calls[static_cast<int>(StageId::kRelease)].load() < first)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rss_100 = VmRssMb();
  });

  NullBuffer null;
  std::ostream quiet(&null);
  std::ostringstream err;
  const double cpu_start = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int rc =
      kestrin::cli::RunCli({"--data-dir", dir, "run", "--drain", "--plan", "压测方案"}, quiet, err);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  done = true;
  watcher.join();
  const double rss_end = VmRssMb();
  kestrin::run::SetStageClock(nullptr);

  int posted = 0, failed = 0;
  {
    kestrin::storage::Database db;
    if (db.Open(dir + "/KS.db", kestrin::storage::Database::Mode::kReadOnly)) {
      posted =
          static_cast<int>(db.QueryInt("select count(*) from list where postflag=1").value_or(0));
      failed =
          static_cast<int>(db.QueryInt("select count(*) from list where errflag<>0").value_or(0));
      auto st = db.Prepare("select errflag, count(*) from list where errflag<>0 group by errflag");
      while (st.Step())
        std::fprintf(stderr, "bench_drain: errflag %s: %s articles\n", st.Text(0).c_str(),
                     st.Text(1).c_str());
    }
  }
  if (rc != 0 || posted != count)
    std::fprintf(stderr, "bench_drain: run ended with %d, %d of %d posted, %d failed\n%s", rc,
                 posted, count, failed, err.str().c_str());

  const double list_ms = clock.nanoseconds[static_cast<int>(StageId::kListStep)].load() / 1e6;
  const double article_seconds = seconds - list_ms / 1000.0;
  std::printf("drain_articles: %d count\n", count);
  std::printf("drain_posted: %d count\n", posted);
  std::printf("drain_target_posts: %d count\n", posts.load());
  std::printf("drain_total_time: %.2f s\n", seconds);
  std::printf("drain_rate: %.1f articles/s\n", article_seconds > 0 ? count / article_seconds : 0.0);
  // With the sites' own work included: what one core would need per article.
  std::printf("drain_cpu: %.3f ms/article\n", cpu * 1000 / count);
  double staged = 0;
  for (int i = 0; i < static_cast<int>(StageId::kCount); ++i) {
    const auto id = static_cast<StageId>(i);
    const double ms = clock.nanoseconds[i].load() / 1e6;
    if (id == StageId::kListStep) {
      std::printf("stage_%s: %.2f ms\n", kestrin::run::StageName(id), ms);
      continue;
    }
    staged += ms;
    std::printf("stage_%s: %.3f ms/article\n", kestrin::run::StageName(id), ms / count);
  }
  std::printf("stage_other: %.3f ms/article\n", (article_seconds * 1000 - staged) / count);
  std::printf("rss_after_100: %.1f MB\n", rss_100);
  std::printf("rss_end: %.1f MB\n", rss_end);
  std::printf("rss_growth: %.1f MB\n", rss_end - rss_100);

  // What keeping the counters costs: the same articles requeued and drained
  // twice more, once with the counter triggers made inert (same names, a
  // condition that never holds, so the start's schema check keeps them) and
  // once with the real ones; the fraction of the rate lost.
  auto drain_again = [&](bool counters) {
    {
      kestrin::storage::Database db;
      if (!db.Open(dir + "/KS.db")) return 0.0;
      std::string sql = "drop trigger if exists list_count_insert; drop trigger if exists list_count_delete; "
                        "drop trigger if exists list_count_update; drop trigger if exists list_count_enter; "
                        "drop trigger if exists list_count_posted; drop trigger if exists planrun_count_list; "
                        "drop trigger if exists planrun_count_rest;";
      if (!counters)
        for (const char* name : {"list_count_insert", "list_count_delete", "list_count_update", "list_count_enter",
                                 "list_count_posted", "planrun_count_list", "planrun_count_rest"})
          sql += std::string("create trigger ") + name + (std::string(name).starts_with("planrun") ? " after update on planrun" : " after update on list") +
                 " when 0 begin select 1; end;";
      if (!Exec(db, sql) || (counters && !kestrin::storage::EnsureCounters(db)) ||
          !Exec(db, "update list set actionflag=0, postflag=0, chkflag=0, errflag=0, postedtime=null"))
        return 0.0;
    }
    const auto again_start = std::chrono::steady_clock::now();
    const int again_rc = kestrin::cli::RunCli({"--data-dir", dir, "run", "--drain", "--plan", "压测方案"}, quiet, err);
    const double again_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - again_start).count();
    return again_rc == 0 && again_seconds > 0 ? count / again_seconds : 0.0;
  };
  // Two rounds in turn, the better of each: the machine's load moves.
  double rate_without = 0, rate_with = 0;
  for (int round = 0; round < 2; ++round) {
    rate_without = std::max(rate_without, drain_again(false));
    rate_with = std::max(rate_with, drain_again(true));
  }
  std::printf("drain_rate_without_counters: %.1f articles/s\n", rate_without);
  std::printf("drain_rate_with_counters: %.1f articles/s\n", rate_with);
  std::printf("counter cost: %.2f\n", rate_without > 0 ? 1.0 - rate_with / rate_without : 0.0);

  // The same drain in memory: the disk's share of the pace.
  const double rate_disk = article_seconds > 0 ? count / article_seconds : 0.0;
  double rate_tmpfs = 0;
  int posted_tmpfs = 0;
  const std::string shm = NewFolder("/dev/shm");
  if (!shm.empty() && make_folder(shm)) {
    StageClock shm_clock;
    kestrin::run::SetStageClock(&shm_clock);
    const auto shm_start = std::chrono::steady_clock::now();
    const int shm_rc = kestrin::cli::RunCli({"--data-dir", shm, "run", "--drain", "--plan", "压测方案"}, quiet, err);
    const double shm_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - shm_start).count() -
                               shm_clock.nanoseconds[static_cast<int>(StageId::kListStep)].load() / 1e9;
    kestrin::run::SetStageClock(nullptr);
    kestrin::storage::Database db;
    if (db.Open(shm + "/KS.db", kestrin::storage::Database::Mode::kReadOnly))
      posted_tmpfs = static_cast<int>(db.QueryInt("select count(*) from list where postflag=1").value_or(0));
    if (shm_rc != 0 || posted_tmpfs != count)
      std::fprintf(stderr, "bench_drain: the drain on tmpfs ended with %d, %d of %d posted\n", shm_rc, posted_tmpfs,
                   count);
    if (shm_seconds > 0) rate_tmpfs = count / shm_seconds;
  }
  std::printf("drain_rate_disk: %.1f articles/s\n", rate_disk);
  std::printf("drain_rate_tmpfs: %.1f articles/s\n", rate_tmpfs);
  std::printf("drain disk share: %.2f\n", rate_tmpfs > 0 ? rate_disk / rate_tmpfs : 0.0);

  const bool ok = rc == 0 && posted == count && failed == 0 && rate_with > 0 && rate_without > 0 &&
                  posted_tmpfs == count;
  std::error_code ec;
  if (!shm.empty()) fs::remove_all(shm, ec);
  if (ok)
    fs::remove_all(dir, ec);
  else
    std::fprintf(stderr, "bench_drain: the data folder is kept: %s\n", dir.c_str());
  return ok ? 0 : 1;
}
