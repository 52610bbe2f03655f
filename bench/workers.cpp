// Several workers against slow sites: 16 plans, each with its source site and
// its target on a loopback address of its own (127.0.0.2 ... 127.0.0.17),
// every request answered after LATENCY ms. Each article has two page levels
// (the article page links its content page) and one picture, and is posted.
// `run --drain` is called in-process with one worker, then with 16, each on
// a fresh data folder; then, with no latency, with one worker and two (there
// the drain is bound by the processor, not by waiting). There the sites
// close every connection after its answer: the test server's idle
// kept-alive connections poll every few milliseconds, and with a client per
// worker keeping them open that polling, not the drain, would fill the two
// cores.
//
//   bench_workers [ARTICLES_PER_PLAN] [LATENCY_MS] [FOLDER] [WORKERS]
//   (defaults: 50 articles, 100 ms, a new folder under /tmp; LATENCY_MS 0
//   runs the processor-bound part alone; WORKERS runs a single drain with
//   that many workers, for a profiler.) The processor-bound part is meant
//   for a folder in memory (/dev/shm): on a disk each commit's flush, not
//   the processor, bounds the drain.
//
// Prints the rates, "workers speedup" (one worker's time over sixteen's),
// the most requests any one host saw at once, and "workers cpu speedup"
// (one worker's time over two's without latency, the fastest of three runs
// each) with the cores each drain kept busy and its processor time per
// article, and "waiting cpu ratio" (sixteen workers' processor time per
// article with latency over one worker's without, the sites' server threads
// left out of both).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cli/cli.h"
#include "publish/image_codecs.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kestrin::bench::CpuSeconds;
using kestrin::bench::NullBuffer;
using kestrin::bench::Png;

constexpr int kPlans = 16;

// Requests one host is answering at once, and the most seen.
struct HostLoad {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void Enter() {
    const int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void Leave() { --now; }
};

// Threads for a site's server: with latency every worker's client keeps a
// connection to it, each holding a thread. Without, each connection closes
// after its answer and a site has one request at a time (its plan's one
// article in flight): the thread that accepts a connection answers it, as
// a single-threaded server would, rather than handing it to a pool thread,
// whose wake-ups and locks would weigh on the cores the drain is measured on.
int ServerThreads(std::chrono::milliseconds latency) { return latency.count() > 0 ? 0 : 1; }

// One plan's two sites on one address: the source and the target.
struct PlanSites {
  PlanSites(const std::string& host, int articles, std::chrono::milliseconds latency, const std::string& picture)
      : source(host, ServerThreads(latency), latency.count() > 0),
        target(host, ServerThreads(latency), latency.count() > 0) {
    auto slow = [this, latency](kestrin::test::Reply reply) {
      return [this, latency, reply](const kestrin::test::RecordedRequest&) {
        load.Enter();
        std::this_thread::sleep_for(latency);
        load.Leave();
        return reply;
      };
    };
    std::string list = "<html><body><ul>";
    for (int n = 1; n <= articles; ++n) {
      const std::string id = std::to_string(n);
      const std::string title = "第" + std::to_string(reinterpret_cast<uintptr_t>(this) % 9973) + "-" + id + "篇";
      list += "<li><a href=\"/a/" + id + ".htm\">" + title + "</a></li>";
      source.Route("/a/" + id + ".htm",
                   slow(kestrin::test::Reply::Html("<html><body><h1>" + title +
                                                   "</h1><p class=\"more\"><a href=\"/b/" + id +
                                                   ".htm\">正文</a></p></body></html>")));
      source.Route("/b/" + id + ".htm",
                   slow(kestrin::test::Reply::Html("<html><body><div class=\"c\"><p>第" + id +
                                                   "篇的正文，从来源网站带到目标网站。</p><img src=\"/img/" + id +
                                                   ".png\"></div></body></html>")));
      kestrin::test::Reply png;
      png.body = picture;
      png.contentType = "image/png";
      source.Route("/img/" + id + ".png", slow(png));
    }
    source.Route("/list.htm", slow(kestrin::test::Reply::Html(list + "</ul></body></html>")));
    target.Route("/post.php", [this, latency](const kestrin::test::RecordedRequest&) {
      load.Enter();
      std::this_thread::sleep_for(latency);
      load.Leave();
      ++posts;
      return kestrin::test::Reply::Html("1");
    });
  }
  kestrin::test::HttpServer source, target;
  HostLoad load;
  std::atomic<int> posts{0};
};

bool MakeFolder(const std::string& dir, const std::vector<std::unique_ptr<PlanSites>>& sites) {
  kestrin::storage::Database db;
  if (!db.Open(dir + "/KS.db") || !kestrin::storage::CreateSchema(db)) return false;
  bool ok = db.Execute("update base set readtimeout=20, trymax=1, delaytime=0") &&
            db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')") &&
            db.Execute("insert into rule_key (name) values ('不处理')");
  for (size_t p = 0; ok && p < sites.size(); ++p) {
    auto cj = db.Prepare(
        "insert into rule_c (name, Urllist, RLlisttitle, Urlfile, pagesname, pagesitem, pagesrule, userparaname, "
        "userpararule, userparaflag, len_t, lentl, sort, isurlencode, down, filetype, filedownsign) values "
        "(:name, :list, '<a href=\"<%fileid%>\"><%title%></a>', :file, '文章页\r\n正文页', "
        "'<@文章页@>标题<@/文章页@>\r\n<@正文页@>正文<@/正文页@>', "
        "'<@文章页@><p class=\"more\"><a href=\"<%fileid%>\"><@/文章页@>\r\n<@正文页@><@/正文页@>', "
        "'标题\r\n正文', "
        "'<@标题@><h1><%content%></h1><@/标题@>\r\n<@正文@><div class=\"c\"><%content%></div><@/正文@>', "
        "'<@标题@>0,0,0, ,0,<@/标题@>\r\n<@正文@>0,-1,0, ,0,<@/正文@>', 0, 200, 1, 0, 1, 'png', 'src')");
    cj.Bind("name", "源站" + std::to_string(p + 1))
        .Bind("list", sites[p]->source.Url("/list.htm"))
        .Bind("file", sites[p]->source.Url("") + "<%fileid%>");
    auto post = db.Prepare(
        "insert into rule_post (name, URLpost, ptitle, pcontent, codepage, Len_t_s, Len_t_l, Len_c_s, len_c_l) "
        "values (:name, :post, 'title', 'content', 1, 1, 200, 1, 1000000)");
    post.Bind("name", "目标站" + std::to_string(p + 1)).Bind("post", sites[p]->target.Url("/post.php"));
    auto plan = db.Prepare(
        "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) values (:name, 1, :id, 1, :id, 0)");
    plan.Bind("name", "方案" + std::to_string(p + 1)).Bind("id", static_cast<int>(p + 1));
    ok = cj.Exec() && post.Exec() && plan.Exec();
  }
  if (!ok) std::fprintf(stderr, "bench_workers: cannot make the database: %s\n", db.error().c_str());
  return ok;
}

// The processor time each thread of this process has had so far, by thread
// id (nanoseconds on a processor, from the scheduler's statistics).
std::map<long, double> ThreadCpuSeconds() {
  std::map<long, double> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) out[std::atol(entry.path().filename().c_str())] = ns / 1e9;
  }
  return out;
}

struct Outcome {
  double seconds = 0;
  double cpu_seconds = 0;
  // Without the loopback sites' threads (their server threads were made
  // before the drain and outlive it): the program's own processor time.
  double own_cpu_seconds = 0;
  int posted = 0;
  int peak_host = 0;
  bool ok = false;
};

Outcome Drain(const std::string& root, int articles, std::chrono::milliseconds latency, int workers,
              const std::string& picture) {
  Outcome out;
  static int runs = 0;
  const std::string dir = root + "/run" + std::to_string(++runs);
  fs::create_directories(dir);
  std::vector<std::unique_ptr<PlanSites>> sites;
  for (int p = 0; p < kPlans; ++p)
    sites.push_back(std::make_unique<PlanSites>("127.0.0." + std::to_string(2 + p), articles, latency, picture));
  if (!MakeFolder(dir, sites)) return out;
  std::vector<std::string> args = {"--data-dir", dir, "run", "--drain", "--workers", std::to_string(workers)};
  for (int p = 0; p < kPlans; ++p) {
    args.push_back("--plan");
    args.push_back("方案" + std::to_string(p + 1));
  }
  NullBuffer null;
  std::ostream quiet(&null);
  std::ostringstream err;
  const long self = gettid();
  const std::map<long, double> threads_before = ThreadCpuSeconds();
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  const int rc = kestrin::cli::RunCli(args, quiet, err);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu_seconds = CpuSeconds() - cpu_start;
  double sites_cpu = 0;
  for (const auto& [tid, now] : ThreadCpuSeconds()) {
    auto was = threads_before.find(tid);
    if (tid != self && was != threads_before.end()) sites_cpu += now - was->second;
  }
  out.own_cpu_seconds = std::max(0.0, out.cpu_seconds - sites_cpu);
  for (const auto& s : sites) {
    out.posted += s->posts.load();
    out.peak_host = std::max(out.peak_host, s->load.peak.load());
  }
  out.ok = rc == 0 && out.posted == kPlans * articles;
  if (!out.ok)
    std::fprintf(stderr, "bench_workers: %d workers: run ended with %d, %d of %d posted\n%s", workers, rc,
                 out.posted, kPlans * articles, err.str().c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int articles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const auto latency = std::chrono::milliseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 100);
  std::string tmpl = std::string(argc > 3 ? argv[3] : "/tmp") + "/kestrin-bench-workers-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string picture = Png(160, 100, false, 1);
  const int total = kPlans * articles;
  if (argc > 4) {
    // One drain with the given workers, for a profiler.
    const int workers = std::max(1, std::atoi(argv[4]));
    const Outcome o = Drain(root, articles, latency, workers, picture);
    std::printf("workers_%d_rate: %.2f articles/s\n", workers, total / o.seconds);
    std::printf("workers_%d_cores_used: %.2f cores\n", workers, o.cpu_seconds / o.seconds);
    std::printf("workers_%d_per_article: %.3f ms\n", workers, 1000 * o.cpu_seconds / total);
    std::printf("workers_%d_own_per_article: %.3f ms\n", workers, 1000 * o.own_cpu_seconds / total);
    std::error_code ec;
    if (o.ok) fs::remove_all(root, ec);
    return o.ok ? 0 : 1;
  }

  std::printf("workers_articles: %d count\n", total);
  Outcome one, many;
  one.ok = many.ok = true;
  if (latency.count() > 0) {
    one = Drain(root, articles, latency, 1, picture);
    many = Drain(root, articles, latency, 16, picture);
    std::printf("workers_latency: %lld ms\n", static_cast<long long>(latency.count()));
    std::printf("workers_1_rate: %.2f articles/s\n", total / one.seconds);
    std::printf("workers_16_rate: %.2f articles/s\n", total / many.seconds);
    std::printf("workers speedup: %.2f\n", one.seconds / many.seconds);
    std::printf("workers_peak_host_requests: %d count\n", std::max(one.peak_host, many.peak_host));
    std::printf("workers_hostlimit: 2 count\n");
  }

  // This machine's speed drifts by a third from one run to the next (a
  // shared virtual machine): each side runs three times, interleaved, and
  // its fastest run counts.
  Outcome cpu_one, cpu_two;
  bool cpu_ok = true;
  for (int round = 0; round < 3; ++round) {
    const Outcome o1 = Drain(root, articles, std::chrono::milliseconds(0), 1, picture);
    const Outcome o2 = Drain(root, articles, std::chrono::milliseconds(0), 2, picture);
    cpu_ok = cpu_ok && o1.ok && o2.ok;
    if (round == 0 || o1.seconds < cpu_one.seconds) cpu_one = o1;
    if (round == 0 || o2.seconds < cpu_two.seconds) cpu_two = o2;
  }
  std::printf("workers_cpu_1_rate: %.2f articles/s\n", total / cpu_one.seconds);
  std::printf("workers_cpu_2_rate: %.2f articles/s\n", total / cpu_two.seconds);
  std::printf("workers cpu speedup: %.2f\n", cpu_one.seconds / cpu_two.seconds);
  // How much of the machine one worker's drain already keeps busy (its sites
  // run in this process too): the most two workers can gain is cores / this.
  std::printf("workers_cpu_1_cores_used: %.2f cores\n", cpu_one.cpu_seconds / cpu_one.seconds);
  std::printf("workers_cpu_2_cores_used: %.2f cores\n", cpu_two.cpu_seconds / cpu_two.seconds);
  // Processor time per article, which a busy machine does not change much:
  // two workers that spend no more per article than one can drain nearly
  // twice as fast on two free cores.
  std::printf("workers_cpu_1_per_article: %.3f ms\n", 1000 * cpu_one.cpu_seconds / total);
  std::printf("workers_cpu_2_per_article: %.3f ms\n", 1000 * cpu_two.cpu_seconds / total);
  if (latency.count() > 0) {
    // What waiting adds: sixteen workers that spend most of their time
    // waiting for slow answers against one worker that never waits, both
    // without the sites' own threads (the test server's kept-alive
    // connections poll every few milliseconds, which no real site costs us).
    // Waiting that sleeps on the sockets keeps the two close.
    const double waiting = 1000 * many.own_cpu_seconds / total;
    const double busy = 1000 * cpu_one.own_cpu_seconds / total;
    std::printf("workers_16_latency_all_cpu_per_article: %.3f ms\n", 1000 * many.cpu_seconds / total);
    std::printf("workers_16_latency_cpu_per_article: %.3f ms\n", waiting);
    std::printf("workers_cpu_1_own_per_article: %.3f ms\n", busy);
    std::printf("waiting cpu ratio: %.2f\n", waiting / busy);
  }

  const bool ok = one.ok && many.ok && cpu_ok;
  std::error_code ec;
  if (ok)
    fs::remove_all(root, ec);
  else
    std::fprintf(stderr, "bench_workers: the data folders are kept: %s\n", root.c_str());
  return ok ? 0 : 1;
}
